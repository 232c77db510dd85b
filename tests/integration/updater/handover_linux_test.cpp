/*
 * Checks on Linux that zelk::os::start_installer_handover starts an installer only once the given
 * host process has ended, passes it /P /R /UPDATE, and refuses files the kernel cannot start by
 * itself. Each test writes a small sh script as the installer. When that script runs it leaves a
 * record file in a TempDirScope folder, and wait_for polls for that file. Hosts are real children
 * spawned with posix_spawnp: a sleep that the test kills, or a true that has already been reaped.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/os/os.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace fs = std::filesystem;
using zelk::test::read_file;
using zelk::test::TempDirScope;
using zelk::test::write_file;

namespace {

// Polls every 20 ms until the limit passes. The last check after the loop lets a file that
// appeared during the final sleep still count, and a 600 ms limit gives about 30 checks.
bool wait_for(const fs::path& p, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (fs::exists(p)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fs::exists(p);
}

}  // namespace

TEST(UpdaterHandoverLinux, InstallerStartsOnlyAfterTheHostHasEnded) {
    TempDirScope tmp;
    // The stand-in installer records its arguments; its name holds quotes,
    // blanks and shell syntax that must never be read by a shell.
    const fs::path dir = tmp.root() / "it's a \"dir\" $(touch pwned) `x`";
    fs::create_directories(dir);
    const fs::path installer = dir / "ZelkChat-2.1-setup.exe";
    const fs::path record = tmp.root() / "record.txt";
    // The script writes each argument followed by '|' to a .tmp file and then renames it, so
    // wait_for never sees a partly written record.
    write_file(installer, "#!/bin/sh\nprintf '%s|' \"$@\" > \"" + record.string() + ".tmp\"\nmv \"" + record.string() +
                              ".tmp\" \"" + record.string() + "\"\n");
    fs::permissions(installer, fs::perms::owner_all);

    // The "host": a process that lives until the test ends it.
    pid_t host = -1;
    // posix_spawnp takes non-const char pointers, hence the writable arrays.
    char sleep_prog[] = "sleep", forever[] = "30";
    char* argv[] = {sleep_prog, forever, nullptr};
    ASSERT_EQ(posix_spawnp(&host, "sleep", nullptr, nullptr, argv, environ), 0);

    ASSERT_TRUE(zelk::os::start_installer_handover(static_cast<std::uint32_t>(host), installer));
    // This only shows that nothing ran within 600 ms while the host lived.
    EXPECT_FALSE(wait_for(record, std::chrono::milliseconds(600))) << "started while the host was running";

    kill(host, SIGTERM);
    int status = 0;
    // Reaps the killed host so it is fully gone, not left as a zombie child of this test.
    waitpid(host, &status, 0);
    ASSERT_TRUE(wait_for(record, std::chrono::seconds(10)));
    // Three arguments through printf '%s|' give exactly this text.
    EXPECT_EQ(read_file(record), "/P|/R|/UPDATE|");
    EXPECT_FALSE(fs::exists(tmp.root() / "pwned"));
    // The directory name holds a touch inside $(...), which only a shell evaluating the path would
    // run. A relative touch would land in that shell's working directory, so both places are
    // checked.
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST(UpdaterHandoverLinux, HostAlreadyGone) {
    TempDirScope tmp;
    const fs::path installer = tmp.root() / "setup.exe";
    const fs::path record = tmp.root() / "record.txt";
    write_file(installer, "#!/bin/sh\ntouch \"" + record.string() + "\"\n");
    fs::permissions(installer, fs::perms::owner_all);

    pid_t gone = -1;
    char true_prog[] = "true";
    char* argv[] = {true_prog, nullptr};
    // The host has exited and been reaped before the handover begins, so the installer must start
    // without waiting on a live process.
    ASSERT_EQ(posix_spawnp(&gone, "true", nullptr, nullptr, argv, environ), 0);
    int status = 0;
    waitpid(gone, &status, 0);

    ASSERT_TRUE(zelk::os::start_installer_handover(static_cast<std::uint32_t>(gone), installer));
    EXPECT_TRUE(wait_for(record, std::chrono::seconds(10)));
}

// Only what the kernel starts by itself is handed over; anything else fails
// before a waiter exists, so nothing runs later either (the waiter's shell
// would run an unknown executable file as a script).
TEST(UpdaterHandoverLinux, FilesThisSystemCannotStartAreRefused) {
    TempDirScope tmp;
    const fs::path record = tmp.root() / "ran";
    const std::string commands = "touch \"" + record.string() + "\"\n";
    const struct {
        const char* name;
        std::string content;
        fs::perms perms;
    } cases[] = {
        {"windows.exe", "MZ\n" + commands, fs::perms::owner_all},
        {"plain.sh", commands, fs::perms::owner_all},
        {"not-executable.sh", "#!/bin/sh\n" + commands, fs::perms::owner_read | fs::perms::owner_write},
        {"foreign.elf",
         std::string("\x7f"
                     "ELF\x02\x01\x01",
                     7) +
             std::string(13, '\xff') + commands,
         fs::perms::owner_all},
    };
    for (const auto& c : cases) {
        const fs::path file = tmp.root() / c.name;
        write_file(file, c.content);
        fs::permissions(file, c.perms);
        // The test's own pid is a live host, so the refusal must come from the call itself, with a
        // non-empty error message.
        const auto r = zelk::os::start_installer_handover(zelk::os::current_pid(), file);
        ASSERT_FALSE(r) << c.name;
        EXPECT_FALSE(r.error().empty()) << c.name;
    }
    const fs::path link = tmp.root() / "link";
    write_file(tmp.root() / "script.sh", "#!/bin/sh\n" + commands);
    fs::permissions(tmp.root() / "script.sh", fs::perms::owner_all);
    fs::create_symlink(tmp.root() / "script.sh", link);
    EXPECT_FALSE(zelk::os::start_installer_handover(zelk::os::current_pid(), link)) << "a link is not followed";
    // Gives anything that was started time to create the record before its absence is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(record));
}
