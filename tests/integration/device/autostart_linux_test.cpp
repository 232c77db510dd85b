/*
 * Exercises the Linux desktop autostart switch against a temporary XDG_CONFIG_HOME, where enabling
 * writes a .desktop entry named after config::kIdentifier under autostart and disabling removes
 * it. system_for keeps the real OS autostart system and swaps only current_exe, so a read reports
 * on whether the entry's Exec line names that path. The tests cover the round trip, paths that
 * need quoting, entries of another copy or switched off, and a write that fails.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "config/app_config.hpp"
#include "lib/autostart.hpp"
#include "support/env_override.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zelk::host {
namespace {

namespace fs = std::filesystem;

class AutostartLinux : public ::testing::Test {
protected:
    // Set in SetUp because it is built from dir_, which is only ready after the members are
    // initialised.
    void SetUp() override { entry_ = dir_ / "autostart" / (std::string(config::kIdentifier) + ".desktop"); }
    AutostartSystem system_for(fs::path exe) {
        AutostartSystem system = os_autostart_system();
        // Only the executable lookup is replaced; reading and writing the entry stay real.
        system.current_exe = [exe] { return zelk::Result<fs::path>(exe); };
        return system;
    }
    std::string entry_text() const { return test::read_file(entry_); }

    test::TempDir tmp_{"zelk-autostart"};
    fs::path dir_ = tmp_.path, entry_;
    test::EnvOverride config_home_{"XDG_CONFIG_HOME", dir_};
};

TEST_F(AutostartLinux, RoundTripWithTheRunningExecutable) {
    EXPECT_EQ(get_desktop_autostart_enabled(), false);
    EXPECT_EQ(set_desktop_autostart_enabled(true), true);
    ASSERT_TRUE(fs::exists(entry_)) << "the autostart folder is created";
    const std::string exe = client_exe_path().value();
    EXPECT_NE(entry_text().find("Exec=\"" + exe + "\"\n"), std::string::npos) << entry_text();
    EXPECT_EQ(set_desktop_autostart_enabled(true), true) << "enabling twice overwrites";
    EXPECT_EQ(get_desktop_autostart_enabled(), true);
    EXPECT_EQ(set_desktop_autostart_enabled(false), false);
    EXPECT_FALSE(fs::exists(entry_));
    EXPECT_EQ(get_desktop_autostart_enabled(), false);
    EXPECT_EQ(set_desktop_autostart_enabled(false), false) << "disabling when off is no failure";
    // A finished enable leaves no temporary file beside the entry.
    EXPECT_FALSE(fs::exists(entry_.string() + ".tmp"));
}

TEST_F(AutostartLinux, PathsThatNeedQuotingStillMatch) {
    // Space, double quotes, dollar, backquote, percent, backslash and non-ASCII must each survive
    // quoting on write and still match on read, while an unrelated path must not match.
    for (const fs::path& exe : {fs::path("/opt/My Apps/Zelk \"Chat\"/zelkchat"), fs::path("/opt/$HOME/`x`/100%/a\\b"),
                                fs::path("/opt/\xE4\xB8\xAD\xE6\x96\x87/zelkchat")}) {
        const auto system = system_for(exe);
        ASSERT_EQ(set_desktop_autostart_enabled(true, system), true) << exe;
        EXPECT_EQ(get_desktop_autostart_enabled(system), true) << exe << "\n" << entry_text();
        EXPECT_EQ(get_desktop_autostart_enabled(system_for("/opt/other/zelkchat")), false) << exe;
    }
}

TEST_F(AutostartLinux, EntriesOfAnotherCopyOrSwitchedOff) {
    const auto system = system_for("/opt/zelk/zelkchat");
    fs::create_directories(entry_.parent_path());
    std::ofstream(entry_) << "[Desktop Entry]\nType=Application\nExec=/OPT/ZELK/zelkchat --hidden\n";
    EXPECT_EQ(get_desktop_autostart_enabled(system), true) << "ASCII case and extra arguments do not matter";
    std::ofstream(entry_) << "[Desktop Entry]\nType=Application\nExec=/opt/old/zelkchat\n";
    EXPECT_EQ(get_desktop_autostart_enabled(system), false);
    // Hidden=true or X-GNOME-Autostart-enabled=false marks the entry off, even though its Exec
    // matches.
    std::ofstream(entry_) << "[Desktop Entry]\nExec=/opt/zelk/zelkchat\nHidden=true\n";
    EXPECT_EQ(get_desktop_autostart_enabled(system), false);
    std::ofstream(entry_) << "[Desktop Entry]\nExec=/opt/zelk/zelkchat\nX-GNOME-Autostart-enabled=false\n";
    EXPECT_EQ(get_desktop_autostart_enabled(system), false);
}

TEST_F(AutostartLinux, EnableFailsWhenTheEntryCannotBeWritten) {
    const auto system = system_for("/opt/zelk/zelkchat");
    // A plain file where the autostart folder belongs makes creating the folder fail.
    std::ofstream(dir_ / "autostart") << "a file where the folder belongs";
    EXPECT_EQ(set_desktop_autostart_enabled(true, system), std::unexpected(std::string("开启自启动失败")));
    EXPECT_EQ(get_desktop_autostart_enabled(system), false) << "the real state";
    // With no entry, disabling reports false and no error.
    EXPECT_EQ(set_desktop_autostart_enabled(false, system), false);
}

}  // namespace
}  // namespace zelk::host
