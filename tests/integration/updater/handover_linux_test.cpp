#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/os/os.hpp"
#include "temp_folder.hpp"

extern char** environ;

namespace fs = std::filesystem;
using zelk::test::read_file;
using zelk::test::TempDirScope;
using zelk::test::write_file;

namespace {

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
    write_file(installer, "#!/bin/sh\nprintf '%s|' \"$@\" > \"" + record.string() + ".tmp\"\nmv \"" + record.string() +
                              ".tmp\" \"" + record.string() + "\"\n");
    fs::permissions(installer, fs::perms::owner_all);

    // The "host": a process that lives until the test ends it.
    pid_t host = -1;
    char sleep_prog[] = "sleep", forever[] = "30";
    char* argv[] = {sleep_prog, forever, nullptr};
    ASSERT_EQ(posix_spawnp(&host, "sleep", nullptr, nullptr, argv, environ), 0);

    ASSERT_TRUE(zelk::os::start_installer_handover(static_cast<std::uint32_t>(host), installer));
    EXPECT_FALSE(wait_for(record, std::chrono::milliseconds(600))) << "started while the host was running";

    kill(host, SIGTERM);
    int status = 0;
    waitpid(host, &status, 0);
    ASSERT_TRUE(wait_for(record, std::chrono::seconds(10)));
    EXPECT_EQ(read_file(record), "/P|/R|/UPDATE|");
    EXPECT_FALSE(fs::exists(tmp.root() / "pwned"));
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
    ASSERT_EQ(posix_spawnp(&gone, "true", nullptr, nullptr, argv, environ), 0);
    int status = 0;
    waitpid(gone, &status, 0);

    ASSERT_TRUE(zelk::os::start_installer_handover(static_cast<std::uint32_t>(gone), installer));
    EXPECT_TRUE(wait_for(record, std::chrono::seconds(10)));
}
