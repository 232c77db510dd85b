// Desktop integration against the real system: the hand-over, explorer's
// and rundll32's command lines as those programs receive them, and the
// installer's signature check.
#include <gtest/gtest.h>

#include <windows.h>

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

TEST(WindowsHandover, StartsAHiddenPowerShellWithTheScript) {
    const fs::path installer = L"C:\\users\\O'Brien\\ZelkChatUpdate\\ZelkChat-2.1-setup.exe";
    const std::string script = win::handover_script(4242, path_to_utf8(installer));
    auto plan = win::plan_launch("powershell", win::handover_args(script), {.no_window = true});
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->creation_flags, DWORD(CREATE_NO_WINDOW));
    EXPECT_TRUE(fs::path(plan->application).filename() == L"powershell.exe") << utf16_to_utf8(plan->application);
    EXPECT_EQ(parse_command_line(plan->command_line),
              (std::vector<std::string>{"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle",
                                        "Hidden", "-Command", script}));
    EXPECT_NE(script.find("'C:\\users\\O''Brien\\ZelkChatUpdate\\ZelkChat-2.1-setup.exe'"), std::string::npos);
    // The stub PowerShell here starts and exits; the call itself must succeed.
    EXPECT_TRUE(start_installer_handover(current_pid(), installer));

    // The other programs keep the default creation flags.
    auto reveal = win::plan_launch("explorer", {win::reveal_argument("C:\\a b\\c.txt")}, {});
    ASSERT_TRUE(reveal) << reveal.error();
    EXPECT_EQ(reveal->creation_flags, 0u);
    EXPECT_EQ(parse_command_line(reveal->command_line),
              (std::vector<std::string>{"explorer", "/select,C:\\a b\\c.txt"}));
    auto link = win::plan_launch("rundll32", win::open_url_args("https://a.example/?q=1&r=\"x\""), {});
    ASSERT_TRUE(link) << link.error();
    EXPECT_EQ(link->creation_flags, 0u);
    EXPECT_EQ(parse_command_line(link->command_line),
              (std::vector<std::string>{"rundll32", "url.dll,FileProtocolHandler", "https://a.example/?q=1&r=\"x\""}));
}

// What explorer and rundll32 receive is the command line itself: the
// recording stand-in, started the way the host starts them, prints it.
TEST(WindowsDesktop, ExplorerAndRundll32GetTheirExactCommandLines) {
    const struct {
        std::string line;
        std::vector<std::string> as_arguments;  // how the C run-time would read it
    } cases[] = {
        {*win::reveal_command_line("C:\\Users\\li\\Downloads\\report (1).pdf"),
         {"explorer", "/select,C:\\Users\\li\\Downloads\\report (1).pdf"}},
        {*win::reveal_command_line("C:\\Users\\li\\Downloads\\a,b.pdf"),
         {"explorer", "/select,C:\\Users\\li\\Downloads\\a,b.pdf"}},
        {*win::reveal_command_line("C:\\Users\\\u5f20\u4e09\\Downloads\\x y.pdf"),
         {"explorer", "/select,C:\\Users\\\u5f20\u4e09\\Downloads\\x y.pdf"}},
        {win::open_url_command_line("https://a.example/?q=1&r=\"x\" y\u00e9"),
         {"rundll32", "url.dll,FileProtocolHandler", "https://a.example/?q=1&r=%22x%22%20y%C3%A9"}},
    };
    for (const auto& c : cases) {
        auto launch = win::plan_launch_line(recorder(), c.line, {});
        ASSERT_TRUE(launch) << launch.error();
        auto run = win::run_planned(*launch, true);
        ASSERT_TRUE(run) << run.error();
        EXPECT_EQ(run->output, c.line);
        EXPECT_EQ(parse_command_line(utf8_to_utf16(run->output)), c.as_arguments) << c.line;
    }
    EXPECT_EQ(win::reveal_command_line("C:\\Users\\li\\Downloads\\report (1).pdf"),
              "explorer /select,\"C:\\Users\\li\\Downloads\\report (1).pdf\"");
}

// Wine can show the failures only: no file here carries a signature that
// chains to a root the prefix trusts.
TEST(WindowsSignature, UnsignedAndMissingInstallersFailWithAReason) {
    ScratchDir dir;
    const fs::path unsigned_installer = dir.path() / "ZelkChat-2.1-setup.exe";
    test::write_file(unsigned_installer, "MZ" + std::string(1 << 20, '\x90'));
    fs::copy_file(*current_exe(), dir.path() / "copy.exe");
    const struct {
        fs::path file;
        const char* publisher;
    } cases[] = {
        {unsigned_installer, ""},
        {unsigned_installer, "ZelkChat Ltd"},
        {dir.path() / "copy.exe", ""},
        {dir.path() / "copy.exe", "ZelkChat Ltd"},
        {dir.path() / "missing.exe", ""},
    };
    for (const auto& c : cases) {
        const auto checked = verify_installer_signature(c.file, c.publisher);
        ASSERT_FALSE(checked) << path_to_utf8(c.file);
        EXPECT_NE(checked.error().find("the installer's signature is not valid: "), std::string::npos)
            << checked.error();
        EXPECT_NE(checked.error().find("(os error "), std::string::npos) << checked.error();
    }
}

}  // namespace
}  // namespace zelk::os
