// Moments of the start-up, for the start-up benchmark only.
//
// A build configured with -DZELKCHAT_STARTUP_TIMELINE=ON records each
// ZELK_TIMELINE_MARK("stage") as one line "<ms since the epoch> <stage>"
// appended to the file named by $ZELKCHAT_TIMELINE_FILE (nothing without
// it). Every other build compiles the marks away.
#pragma once

#ifdef ZELKCHAT_STARTUP_TIMELINE

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace zelk::timeline {

// Any thread; one write() a line, so lines of two threads never mix.
inline void mark(const char* stage) {
    static const int fd = [] {
        const char* path = std::getenv("ZELKCHAT_TIMELINE_FILE");
        return path && *path ? ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
    }();
    if (fd < 0) return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char line[200];
    const int n =
        std::snprintf(line, sizeof line, "%.3f %s\n", double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6, stage);
    if (n > 0) (void)!::write(fd, line, std::size_t(n) < sizeof line ? std::size_t(n) : sizeof line - 1);
}

}  // namespace zelk::timeline

#define ZELK_TIMELINE_MARK(stage) ::zelk::timeline::mark(stage)

#else

#define ZELK_TIMELINE_MARK(stage) ((void)0)

#endif
