// Autostart at log-on against the real system: the Run value through reg.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>

#include "lib/autostart.hpp"
#include "platform/os/os.hpp"
#include "platform/os/windows/win_util.hpp"

#include "os_test_support.hpp"
#include "win_test_support.hpp"

namespace zelk::os {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using test::registry_string;
using test::ScratchDir;

// The Run value: written, read and deleted through reg, seen in the registry.
TEST(WindowsAutostart, RunValueRoundTrip) {
    const auto exe = host::client_exe_path();
    ASSERT_TRUE(exe) << exe.error();
    ASSERT_EQ(host::set_desktop_autostart_enabled(false), false);
    EXPECT_EQ(host::get_desktop_autostart_enabled(), false);
    EXPECT_FALSE(registry_string(HKEY_CURRENT_USER, kRunKeyW, L"ZelkChat"));

    ASSERT_EQ(host::set_desktop_autostart_enabled(true), true);
    EXPECT_EQ(registry_string(HKEY_CURRENT_USER, kRunKeyW, L"ZelkChat"), utf8_to_utf16("\"" + *exe + "\""));
    EXPECT_EQ(host::get_desktop_autostart_enabled(), true);
    // Enabling again overwrites without asking.
    EXPECT_EQ(host::set_desktop_autostart_enabled(true), true);

    // Another copy's value does not count as enabled.
    HKEY run;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kRunKeyW, 0, KEY_SET_VALUE, &run), ERROR_SUCCESS);
    const std::wstring other = L"\"C:\\Other Place\\ZelkChat.exe\"";
    RegSetValueExW(run, L"ZelkChat", 0, REG_SZ, reinterpret_cast<const BYTE*>(other.c_str()),
                   DWORD((other.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(run);
    EXPECT_EQ(host::get_desktop_autostart_enabled(), false);

    EXPECT_EQ(host::set_desktop_autostart_enabled(false), false);
    EXPECT_FALSE(registry_string(HKEY_CURRENT_USER, kRunKeyW, L"ZelkChat"));
    EXPECT_EQ(host::get_desktop_autostart_enabled(), false);
    // Disabling a missing value is not an error.
    EXPECT_EQ(host::set_desktop_autostart_enabled(false), false);
}

// reg prints the value in the OEM code page; a path outside ASCII still reads
// back as the running executable's. The round trip runs in a copy of this
// test program in such a folder (the child case below), since the path that
// counts is the running executable's.
TEST(WindowsAutostart, NonAsciiFoldersRoundTrip) {
    ScratchDir dir;
    const auto self = current_exe();
    ASSERT_TRUE(self) << self.error();
    for (const wchar_t* folder : {L"Jos\u00e9 N\u00fa\u00f1ez", L"\u5f20\u4e09"}) {
        const fs::path place = dir.path() / folder;
        fs::create_directories(place);
        const fs::path copy = place / "ZelkChat.exe";
        fs::copy_file(*self, copy, fs::copy_options::overwrite_existing);
        test::EnvScope child(L"ZELK_AUTOSTART_CHILD", L"1");
        auto run = run_and_wait(path_to_utf8(copy), {"--gtest_filter=WindowsAutostartChild.*", "--gtest_brief=1"},
                                {.capture_output = true});
        ASSERT_TRUE(run) << run.error();
        EXPECT_EQ(run->exit_code, 0) << path_to_utf8(copy) << "\n" << run->output;
        EXPECT_EQ(run->output.find("[  SKIPPED ]"), std::string::npos) << run->output;
    }
    EXPECT_FALSE(registry_string(HKEY_CURRENT_USER, kRunKeyW, L"ZelkChat"));
}

// The child of the case above: on, read as on; off, read as off.
TEST(WindowsAutostartChild, RoundTripFromThisFolder) {
    if (!std::getenv("ZELK_AUTOSTART_CHILD")) GTEST_SKIP() << "runs in the copy that NonAsciiFoldersRoundTrip starts";
    const auto exe = host::client_exe_path();
    ASSERT_TRUE(exe) << exe.error();
    ASSERT_EQ(host::set_desktop_autostart_enabled(true), true);
    EXPECT_EQ(registry_string(HKEY_CURRENT_USER, kRunKeyW, L"ZelkChat"), utf8_to_utf16("\"" + *exe + "\""));
    EXPECT_EQ(host::get_desktop_autostart_enabled(), true) << *exe;
    ASSERT_EQ(host::set_desktop_autostart_enabled(false), false);
    EXPECT_EQ(host::get_desktop_autostart_enabled(), false);
}

}  // namespace
}  // namespace zelk::os
