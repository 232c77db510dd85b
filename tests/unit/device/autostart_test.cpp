/*
 * Tests whether registry query output names the client's executable, and the get and set autostart
 * commands. These commands use four injected operations: find the executable, query the value,
 * write it, delete it. FakeSystem keeps the value data in memory and counts calls. It can make
 * every operation fail with a message, make the write exit with a chosen code, or make the
 * executable path fail or hold invalid characters. The tests check results, the stored value,
 * error texts and which operations ran.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>

#include "lib/autostart.hpp"

namespace zelk::host {
namespace {

constexpr const char* kExe = "C:\\Program Files\\ZelkChat\\ZelkChat.exe";

// Builds text shaped like the query output for one REG_SZ value under the current user's Run key,
// with CRLF line ends, so the matcher sees surrounding lines as well.
std::string reg_value_output(std::string_view data) {
    return "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\r\n    ZelkChat    REG_SZ    " +
           std::string(data) + "\r\n\r\n";
}

TEST(AutostartContainment, Table) {
    const struct {
        const char* name;
        std::string output;
        std::string path;
        bool contained;
    } cases[] = {
        {"quoted path", reg_value_output("\"C:\\Program Files\\ZelkChat\\ZelkChat.exe\""), kExe, true},
        {"other ASCII capitals", reg_value_output("\"c:\\PROGRAM FILES\\zelkchat\\zelkchat.EXE\""), kExe, true},
        {"no quotes", reg_value_output("C:\\Program Files\\ZelkChat\\ZelkChat.exe"), kExe, true},
        {"extra arguments", reg_value_output("\"C:\\Program Files\\ZelkChat\\ZelkChat.exe\" --hidden"), kExe, true},
        {"another copy", reg_value_output("\"D:\\Old\\ZelkChat\\ZelkChat.exe\""), kExe, false},
        {"non-ASCII letters are not folded", reg_value_output("\"C:\\\xC3\x89t\xC3\xA9\\Z.exe\""),
         "C:\\\xC3\xA9t\xC3\xA9\\Z.exe", false},
        {"same non-ASCII letters", reg_value_output("\"C:\\\xC3\x89t\xC3\xA9\\Z.exe\""), "c:\\\xC3\x89T\xC3\xA9\\z.exe",
         true},
        {"invalid bytes elsewhere", "\xFF\xFE" + reg_value_output(std::string("\"") + kExe + "\"") + "\xC3", kExe,
         true},
        {"invalid bytes inside the path never match",
         reg_value_output("C:\\a\xFF"
                          "b.exe"),
         "C:\\a\xFF"
         "b.exe",
         false},
        {"U+FFFD in the path matches replaced bytes",
         reg_value_output("C:\\a\xFF"
                          "b.exe"),
         "C:\\a\xEF\xBF\xBD"
         "b.exe",
         true},
        {"empty output", "", kExe, false},
    };
    // Matching folds ASCII case only and accepts missing quotes and trailing arguments. Bytes that
    // are not valid UTF-8 count as U+FFFD: outside the path they do not matter, and inside it they
    // match only a path that holds U+FFFD.
    for (const auto& c : cases) EXPECT_EQ(autostart_output_contains_path(c.output, c.path), c.contained) << c.name;
}

// An autostart place in memory with the failures a test asks for.
struct FakeSystem {
    std::optional<std::string> stored;  // value data
    // Returned by the current_exe operation on each call; set it to an error to make path lookups
    // fail.
    zelk::Result<std::filesystem::path> exe = std::filesystem::path(kExe);
    std::optional<std::string> start_failure;
    // Exit code the write reports; only 0 stores the data, so a nonzero value models a refused
    // write.
    int enable_exit = 0;
    int exe_calls = 0, enable_calls = 0, disable_calls = 0;

    AutostartSystem system() {
        return {
            [this] {
                ++exe_calls;
                return exe;
            },
            [this]() -> zelk::Result<os::ProcessOutcome> {
                // With no stored value the query exits 1 with empty output, which the commands
                // read as autostart off.
                if (start_failure) return std::unexpected(*start_failure);
                if (!stored) return os::ProcessOutcome{1, {}};
                return os::ProcessOutcome{0, reg_value_output(*stored)};
            },
            [this](std::string_view data) -> zelk::Result<int> {
                ++enable_calls;
                if (start_failure) return std::unexpected(*start_failure);
                if (enable_exit == 0) stored = std::string(data);
                return enable_exit;
            },
            [this]() -> zelk::Result<int> {
                ++disable_calls;
                if (start_failure) return std::unexpected(*start_failure);
                // Delete reports 0 only when a value existed, 1 otherwise, and clears it either
                // way.
                const bool had = stored.has_value();
                stored.reset();
                return had ? 0 : 1;
            },
        };
    }
};

TEST(AutostartCommands, RoundTrip) {
    FakeSystem fake;
    EXPECT_EQ(get_desktop_autostart_enabled(fake.system()), false);
    EXPECT_EQ(fake.exe_calls, 0) << "the path is not looked up when there is no value";
    EXPECT_EQ(set_desktop_autostart_enabled(true, fake.system()), true);
    // Enabling stores the executable path in double quotes, with no arguments.
    EXPECT_EQ(fake.stored, "\"C:\\Program Files\\ZelkChat\\ZelkChat.exe\"");
    EXPECT_EQ(set_desktop_autostart_enabled(true, fake.system()), true) << "enabling twice";
    EXPECT_EQ(get_desktop_autostart_enabled(fake.system()), true);
    // set returns the state after the call, so disabling yields false.
    EXPECT_EQ(set_desktop_autostart_enabled(false, fake.system()), false);
    EXPECT_EQ(get_desktop_autostart_enabled(fake.system()), false);
    EXPECT_EQ(set_desktop_autostart_enabled(false, fake.system()), false) << "disabling when already off";
}

TEST(AutostartCommands, ReadsTheRealStateOfTheEntry) {
    FakeSystem fake;
    fake.stored = "\"d:\\old\\zelkchat.exe\"";
    EXPECT_EQ(get_desktop_autostart_enabled(fake.system()), false);
    // Case and trailing arguments do not matter, so this entry counts as this client.
    fake.stored = "\"c:\\program files\\zelkchat\\zelkchat.exe\" --minimized";
    EXPECT_EQ(get_desktop_autostart_enabled(fake.system()), true);
}

TEST(AutostartCommands, FailureTexts) {
    {
        FakeSystem fake;
        fake.start_failure = "not found";
        EXPECT_EQ(get_desktop_autostart_enabled(fake.system()),
                  std::unexpected(std::string("读取自启动设置失败：not found")));
        EXPECT_EQ(set_desktop_autostart_enabled(true, fake.system()),
                  std::unexpected(std::string("开启自启动失败：not found")));
        EXPECT_EQ(set_desktop_autostart_enabled(false, fake.system()),
                  std::unexpected(std::string("关闭自启动失败：not found")));
    }
    {
        FakeSystem fake;
        fake.enable_exit = 1;
        EXPECT_EQ(set_desktop_autostart_enabled(true, fake.system()), std::unexpected(std::string("开启自启动失败")));
        // A nonzero exit is an error with the bare prefix and no detail, and nothing is stored.
        EXPECT_EQ(get_desktop_autostart_enabled(fake.system()), false) << "the real state after a refused write";
    }
    {
        FakeSystem fake;
        // The path is needed only when there is a value to compare. So get gives false with no
        // value, fails with the path error once a value exists, and disabling needs no path.
        fake.exe = std::unexpected(std::string("gone"));
        EXPECT_EQ(set_desktop_autostart_enabled(true, fake.system()),
                  std::unexpected(std::string("读取客户端路径失败：gone")));
        EXPECT_EQ(fake.enable_calls, 0) << "nothing runs without a path";
        EXPECT_EQ(get_desktop_autostart_enabled(fake.system()), false) << "no value: the path is not needed";
        fake.stored = "\"x\"";
        EXPECT_EQ(get_desktop_autostart_enabled(fake.system()),
                  std::unexpected(std::string("读取客户端路径失败：gone")));
        EXPECT_EQ(set_desktop_autostart_enabled(false, fake.system()), false);
    }
    {
        FakeSystem fake;
        // Not Unicode: a stray byte on Linux, an unpaired surrogate on Windows.
        if constexpr (std::is_same_v<std::filesystem::path::value_type, wchar_t>)
            fake.exe = std::filesystem::path(std::wstring(L"C:\\zelk") + wchar_t(0xD800) + L"\\zelkchat.exe");
        else fake.exe = std::filesystem::path("/opt/zelk\xFF/zelkchat");
        // A path that cannot be converted to Unicode is refused before any write runs.
        EXPECT_EQ(client_exe_path(fake.system().current_exe), std::unexpected(std::string("客户端路径包含无效字符")));
        EXPECT_EQ(set_desktop_autostart_enabled(true, fake.system()),
                  std::unexpected(std::string("客户端路径包含无效字符")));
        EXPECT_EQ(fake.enable_calls, 0);
    }
}

TEST(AutostartCommands, ClientExePathIsTheRunningExecutable) {
    auto path = client_exe_path();
    ASSERT_TRUE(path) << path.error();
    // Without an injected system the running executable is used, which is this test binary.
    EXPECT_EQ(std::filesystem::path(*path).stem(), "autostart_unit_tests");
}

}  // namespace
}  // namespace zelk::host
