// Processes, paths and the running executable on Linux.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/errno_text.hpp"
#include "platform/os/linux/unique_fd.hpp"
#include "platform/os/os.hpp"

namespace fs = std::filesystem;

// The environment handed unchanged to every child started below.
extern char** environ;

namespace zelk::os {

namespace {

// The pointers borrow the strings' storage, so `program` and `args` must outlive the spawn;
// argv[0] is the program text and a null ends the list.
std::vector<char*> make_argv(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Pairs init with destroy so the action list is freed on every return path.
struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// Same pairing for the spawn attributes.
struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A signal becomes 128 plus its number, as shells report it: killed by signal 9 gives 137; any
    // other status gives -1.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

Result<ProcessOutcome> run_and_wait(const std::string& program, const std::vector<std::string>& args,
                                    SpawnOptions options) {
    // The output pipe: this process reads one end, the child writes the other.
    UniqueFd out_read, out_write;
    if (options.capture_output) {
        int ends[2];
        // O_CLOEXEC keeps both ends out of other programs this process starts; the dup2 onto 1 in
        // the child makes a copy without the flag, so only that survives the exec.
        if (pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
        out_read.reset(ends[0]);
        out_write.reset(ends[1]);
    }

    FileActions fa;
    // The actions run in order in the child: stdin from /dev/null, stdout to the pipe or
    // /dev/null, stderr always dropped.
    posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.capture_output) {
        posix_spawn_file_actions_adddup2(&fa.actions, out_write.get(), 1);
    } else {
        posix_spawn_file_actions_addopen(&fa.actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0);

    auto argv = make_argv(program, args);
    pid_t pid = -1;
    // posix_spawnp searches PATH for a name without a slash and returns its error number instead
    // of setting errno.
    const int err = posix_spawnp(&pid, program.c_str(), &fa.actions, nullptr, argv.data(), environ);
    // Only the child writes: the read below ends when it closes its end.
    out_write.reset();
    if (err != 0) return std::unexpected(errno_text(err));

    ProcessOutcome outcome;
    if (options.capture_output) {
        std::array<char, 4096> buf;
        // Reads to the end before waiting: a child that fills the pipe would otherwise block on it
        // while this process blocks in waitpid.
        for (;;) {
            const ssize_t n = read(out_read.get(), buf.data(), buf.size());
            if (n > 0) {
                outcome.output.append(buf.data(), std::size_t(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        out_read.reset();
    }
    int status = 0;
    // Retried only on EINTR; any other error is reported.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(errno_text(errno));
    }
    outcome.exit_code = exit_code_of(status);
    return outcome;
}

// The options have no effect here; all three standard streams go to /dev/null.
Status start_detached(const std::string& program, const std::vector<std::string>& args, SpawnOptions) {
    FileActions fa;
    posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0);
    // A session of its own, so the child outlives this process and its terminal.
    SpawnAttr sa;
    posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSID);

    auto argv = make_argv(program, args);
    pid_t pid = -1;
    const int err = posix_spawnp(&pid, program.c_str(), &fa.actions, &sa.attr, argv.data(), environ);
    if (err != 0) return std::unexpected(errno_text(err));
    // Reap the child whenever it ends, so it never lingers as a zombie.
    std::thread([pid] {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
    return {};
}

Result<fs::path> canonical_path(const fs::path& path) {
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    // Fails when the path does not exist, with the library's message.
    if (ec) return std::unexpected(ec.message());
    return resolved;
}

Result<fs::path> current_exe() {
    std::error_code ec;
    // The kernel's link to the running program; it fails where /proc is not mounted.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec.message());
    return exe;
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(getpid()); }

}  // namespace zelk::os
