// The installer hand-over on Linux: a detached /bin/sh that waits for the
// host to end and then runs the installer. The process id and the path are
// positional arguments; the script text is constant and never holds them.
//
// Only a file the kernel starts by itself is handed over: an executable ELF
// program for this machine, or an executable "#!" script. Anything else (every
// Windows installer among them) fails before anything is started, so the
// host keeps running and the page learns why; the waiter's shell would
// otherwise run an unknown executable file as a shell script.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "common/errno_text.hpp"
#include "platform/os/os.hpp"

namespace fs = std::filesystem;

namespace zelk::os {

namespace {

// Polls every 0.1 s, at most 300 times (30 s), then runs the installer
// whether or not the process has gone.
constexpr const char* kWaiterScript =
    "i=0; "
    "while [ \"$i\" -lt 300 ] && kill -0 \"$1\" 2>/dev/null; do sleep 0.1; i=$((i+1)); done; "
    "exec \"$2\" /P /R /UPDATE";

// The ELF identification and machine fields: class, byte order, machine.
constexpr std::size_t kElfHeadSize = 20;

Result<std::array<unsigned char, kElfHeadSize>> read_head(const char* path, bool follow) {
    std::array<unsigned char, kElfHeadSize> head{};
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return std::unexpected(errno_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(std::string("the installer is not a regular file"));
    }
    std::size_t got = 0;
    while (got < head.size()) {
        const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += std::size_t(n);
    }
    ::close(fd);
    if (got < 2) return std::unexpected(std::string("the installer is empty"));
    return head;
}

bool is_elf(const std::array<unsigned char, kElfHeadSize>& h) {
    return std::memcmp(h.data(),
                       "\x7f"
                       "ELF",
                       4) == 0;
}

// Same class (byte 4), byte order (byte 5) and machine (bytes 18-19) as this process.
bool same_machine(const std::array<unsigned char, kElfHeadSize>& h) {
    const auto self = read_head("/proc/self/exe", true);
    if (!self || !is_elf(*self)) return false;
    return h[4] == (*self)[4] && h[5] == (*self)[5] && h[18] == (*self)[18] && h[19] == (*self)[19];
}

// Why this system cannot start the file, or nothing when it can.
std::optional<std::string> why_not_startable(const fs::path& installer) {
    const auto head = read_head(installer.c_str(), false);
    if (!head) return head.error();
    if ((*head)[0] == 'M' && (*head)[1] == 'Z')
        return std::string("the installer is a Windows program, which this system cannot start");
    const bool script = (*head)[0] == '#' && (*head)[1] == '!';
    if (!script && !(is_elf(*head) && same_machine(*head)))
        return std::string("the installer is not a program this system can start");
    if (::access(installer.c_str(), X_OK) != 0) return std::string("the installer is not executable");
    return std::nullopt;
}

}  // namespace

Status start_installer_handover(std::uint32_t pid, const fs::path& installer) {
    if (const auto reason = why_not_startable(installer)) return std::unexpected(*reason);
    return start_detached("/bin/sh", {"-c", kWaiterScript, "sh", std::to_string(pid), installer.string()});
}

}  // namespace zelk::os
