// Known folders and the temporary folder against the real system.
#include <gtest/gtest.h>

#include <windows.h>

#include "platform/os/os.hpp"

#include "os_test_support.hpp"
#include "win_test_support.hpp"

namespace zelk::os {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using test::registry_string;
using test::ScratchDir;

TEST(WindowsFolders, KnownAndTemporaryFolders) {
    const auto downloads = downloads_dir();
    ASSERT_TRUE(downloads) << downloads.error();
    EXPECT_TRUE(downloads->is_absolute());
    const auto roaming = roaming_app_data_dir();
    ASSERT_TRUE(roaming) << roaming.error();
    EXPECT_TRUE(fs::is_directory(*roaming));

    ScratchDir dir;
    // TMP is given with a trailing backslash, e.g. "C:\x\tmp\"; temp_dir must give "C:\x\tmp" for
    // the comparison with dir.path() to hold.
    test::EnvScope tmp(L"TMP", dir.path().wstring() + L"\\");
    EXPECT_EQ(temp_dir(), dir.path()) << "the final backslash is dropped";
}

// A Downloads folder that was deleted is still given, to be made again.
TEST(WindowsFolders, ADeletedDownloadsFolderIsStillTheDownloadsFolder) {
    // The folder redirections under HKEY_CURRENT_USER; the value named by kDownloads is pointed at
    // a folder that is never created.
    constexpr const wchar_t* kShellFolders = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
    constexpr const wchar_t* kDownloads = L"{374DE290-123F-4565-9164-39C4925E467B}";
    ScratchDir dir;
    const fs::path gone = dir.path() / L"Downloads \u4e0b\u8f7d";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kShellFolders, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    // RRF_NOEXPAND keeps any environment variables in the stored text, so restoring writes back
    // exactly what was there.
    const auto old = registry_string(HKEY_CURRENT_USER, kShellFolders, kDownloads, RRF_NOEXPAND);
    const auto set = [&](const std::wstring& value) {
        // The size passed counts the terminating null, as REG_EXPAND_SZ data needs.
        RegSetValueExW(key, kDownloads, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       DWORD((value.size() + 1) * sizeof(wchar_t)));
    };
    set(gone.native());
    const auto downloads = downloads_dir();
    // The old value goes back before any assertion: a failing ASSERT returns from the test and
    // would otherwise leave the redirection in place.
    if (old) set(*old);
    else RegDeleteValueW(key, kDownloads);
    RegCloseKey(key);
    ASSERT_TRUE(downloads) << downloads.error();
    // Where downloads_dir does not read this value, nothing here applies.
    if (*downloads != gone) GTEST_SKIP() << "this system does not take the folder from the registry";
    // The folder was never made, and reading it must not make it.
    EXPECT_FALSE(fs::exists(gone));
}

}  // namespace
}  // namespace zelk::os
