// Processes against the real system: arguments, output, exit codes and
// where system programs come from.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "platform/os/os.hpp"
#include "platform/os/windows/forms.hpp"
#include "platform/os/windows/win_util.hpp"

#include "os_test_support.hpp"
#include "win_test_support.hpp"

namespace zelk::os {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using test::registry_string;
using test::ScratchDir;

// Runs the echo helper and the system's own programs through the OS layer's process calls and
// checks what comes back: each argument byte for byte after quoting, standard output when capture
// is asked for, the helper's exit code, and the system error text for a program that cannot be
// found. It also checks that a program named without a path resolves to the system folder rather
// than the current one. The command-line test never starts a process: it round-trips the quoting
// through CommandLineToArgvW.
TEST(WindowsProcess, ArgumentsArriveIntactAndOutputIsCaptured) {
    // Each value is a quoting case: an empty argument, a space, a tab, a trailing backslash before
    // a closing quote, embedded quotes, backslashes followed by a quote, shell metacharacters that
    // must pass unexpanded, and non-ASCII text; the first value, 7, becomes the exit code.
    const std::vector<std::string> args = {"7",
                                           "",
                                           "a b",
                                           "tab\there",
                                           "C:\\Program Files\\",
                                           "say \"hi\"",
                                           "a\\\\\"b",
                                           "\"C:\\x y\\z.exe\"",
                                           "%PATH% & | < >",
                                           "汉字 ünï"};
    // Both window modes must give the same output and exit code, so the flag changes only how the
    // child is created.
    for (const bool no_window : {false, true}) {
        auto run = run_and_wait(echo_helper(), args, {.capture_output = true, .no_window = no_window});
        ASSERT_TRUE(run) << run.error();
        EXPECT_EQ(run->exit_code, 7);
        std::string expected;
        for (const auto& a : args) expected += a + "\n";
        EXPECT_EQ(run->output, expected) << "standard error is dropped, standard output kept";
    }
    // Without capture nothing is collected; the exit code still is.
    auto quiet = run_and_wait(echo_helper(), {"3", "x"});
    ASSERT_TRUE(quiet) << quiet.error();
    EXPECT_EQ(quiet->exit_code, 3);
    EXPECT_EQ(quiet->output, "");
}

TEST(WindowsProcess, CommandLinesReadBackAsTheArguments) {
    const std::vector<std::string> args = {"",           "a b",   "C:\\Program Files\\",
                                           "x\\\\\"y\\", "\"q\"", "\\\\server\\share\\"};
    auto line = win::command_line("prog", args);
    auto parsed = parse_command_line(utf8_to_utf16(line));
    // The parsed list starts with the program name, so argument i is at index i + 1.
    ASSERT_EQ(parsed.size(), args.size() + 1);
    for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(parsed[i + 1], args[i]) << i;
}

TEST(WindowsProcess, UnknownProgramsFailWithTheSystemText) {
    auto run = run_and_wait("zelk-no-such-program", {});
    ASSERT_FALSE(run);
    // Error 2 is the system's file-not-found code, so the message must carry the system's own
    // number.
    EXPECT_NE(run.error().find("os error 2"), std::string::npos) << run.error();
    auto started = start_detached("zelk-no-such-program", {});
    EXPECT_FALSE(started);
}

TEST(WindowsProcess, SystemProgramsComeFromTheSystemFolders) {
    ScratchDir dir;
    // A planted reg.exe in the current folder is never the one started.
    std::filesystem::copy_file(echo_helper(), dir.path() / "reg.exe");
    wchar_t old_dir[MAX_PATH + 1];
    GetCurrentDirectoryW(MAX_PATH + 1, old_dir);
    SetCurrentDirectoryW(dir.path().c_str());
    auto reg = win::resolve_program("reg");
    // The old folder is restored before any assertion, so a failure does not leave later tests
    // running in the scratch folder.
    SetCurrentDirectoryW(old_dir);
    ASSERT_TRUE(reg) << reg.error();
    wchar_t system[MAX_PATH + 1];
    GetSystemDirectoryW(system, MAX_PATH + 1);
    // Compared without regard to case, since the two paths may differ only in letter case.
    EXPECT_EQ(_wcsicmp(reg->c_str(), (std::wstring(system) + L"\\reg.exe").c_str()), 0) << utf16_to_utf8(*reg);
}

}  // namespace
}  // namespace zelk::os
