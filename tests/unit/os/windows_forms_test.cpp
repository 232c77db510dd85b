#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "device/machine_id.hpp"
#include "platform/os/windows/forms.hpp"

namespace zelk::os::win {
namespace {

constexpr const char* kGuid = "4c4c4544-0042-3510-8057-b2c04f4b3732";
constexpr const char* kExe = "C:\\Program Files\\ZelkChat\\ZelkChat.exe";

// The GUID as the machine identifier reads it: the value's token through the
// acceptance rule.
std::optional<std::string> machine_guid_from_reg(std::string_view output) {
    const auto token = reg_value_token(output, "MachineGuid");
    return token ? device::accept_machine_guid(*token) : std::nullopt;
}

// What reg prints, CR LF line ends included.
std::string reg_output(std::string_view value_line) {
    return "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n" + std::string(value_line) + "\r\n\r\n";
}

TEST(WindowsRegMachineGuid, Table) {
    const struct {
        const char* name;
        std::string output;
        std::optional<std::string> guid;
    } cases[] = {
        {"usual line", reg_output("    MachineGuid    REG_SZ    4c4c4544-0042-3510-8057-b2c04f4b3732"), kGuid},
        {"capitals", reg_output("    MACHINEGUID    REG_SZ    4c4c4544-0042-3510-8057-b2c04f4b3732"), kGuid},
        {"small letters", reg_output("    machineguid    REG_SZ    4c4c4544-0042-3510-8057-b2c04f4b3732"), kGuid},
        {"tabs and no indent", reg_output("MachineGuid\tREG_SZ\t4c4c4544-0042-3510-8057-b2c04f4b3732"), kGuid},
        {"ideographic space before the name",
         reg_output("\xE3\x80\x80MachineGuid    REG_SZ    4c4c4544-0042-3510-8057-b2c04f4b3732"), kGuid},
        {"leading non-blank", reg_output("  x MachineGuid    REG_SZ    4c4c4544-0042-3510-8057-b2c04f4b3732"),
         std::nullopt},
        {"quotes", reg_output("    MachineGuid    REG_SZ    \"4c4c4544-0042-3510-8057-b2c04f4b3732\""), kGuid},
        {"several quotes", reg_output("    MachineGuid    REG_SZ    \"\"4c4c4544-0042-3510-8057-b2c04f4b3732\""),
         kGuid},
        {"letter case kept", reg_output("    MachineGuid    REG_SZ    4C4C4544-0042-3510-8057-B2C04F4B3732"),
         "4C4C4544-0042-3510-8057-B2C04F4B3732"},
        {"all zeros and hyphens", reg_output("    MachineGuid    REG_SZ    00000000-0000-0000-0000-000000000000"),
         std::nullopt},
        {"7 bytes", reg_output("    MachineGuid    REG_SZ    abcdefg"), std::nullopt},
        {"8 bytes", reg_output("    MachineGuid    REG_SZ    abcdefgh"), "abcdefgh"},
        {"7 bytes inside quotes", reg_output("    MachineGuid    REG_SZ    \"abcdefg\""), std::nullopt},
        {"empty data leaves the type name", reg_output("    MachineGuid    REG_SZ    "), std::nullopt},
        {"first match decides",
         reg_output("    MachineGuid    REG_SZ    0000-0000\r\n    MachineGuid    REG_SZ    " + std::string(kGuid)),
         std::nullopt},
        {"first match wins over a later one",
         reg_output("    MachineGuid    REG_SZ    first-guid-value\r\n    MachineGuid    REG_SZ    second-guid"),
         "first-guid-value"},
        {"LF only",
         "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\n    MachineGuid    REG_SZ    " + std::string(kGuid) +
             "\n",
         kGuid},
        {"last line without a line feed", "    MachineGuid    REG_SZ    " + std::string(kGuid), kGuid},
        {"no matching line", "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n\r\n", std::nullopt},
        {"empty output", "", std::nullopt},
        {"invalid bytes in the value become U+FFFD",
         reg_output("    MachineGuid    REG_SZ    abcd\xFF"
                    "efgh"),
         "abcd\xEF\xBF\xBD"
         "efgh"},
    };
    for (const auto& c : cases) EXPECT_EQ(machine_guid_from_reg(c.output), c.guid) << c.name;
}

TEST(WindowsRegMachineGuid, QueryArguments) {
    EXPECT_EQ(reg_machine_guid_args(), (std::vector<std::string>{"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography",
                                                                 "/v", "MachineGuid", "/reg:64"}));
}

TEST(WindowsRegRunValue, ArgumentLists) {
    const std::string key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    EXPECT_EQ(reg_read_args("ZelkChat"), (std::vector<std::string>{"query", key, "/v", "ZelkChat"}));
    EXPECT_EQ(reg_enable_args("ZelkChat", std::string("\"") + kExe + "\""),
              (std::vector<std::string>{"add", key, "/v", "ZelkChat", "/t", "REG_SZ", "/d",
                                        "\"C:\\Program Files\\ZelkChat\\ZelkChat.exe\"", "/f"}));
    EXPECT_EQ(reg_disable_args("ZelkChat"), (std::vector<std::string>{"delete", key, "/v", "ZelkChat", "/f"}));
}

TEST(WindowsHandover, ScriptDoublesEveryQuoteCharacter) {
    const std::string prefix =
        "$ErrorActionPreference='SilentlyContinue'; Wait-Process -Id 4242 -Timeout 30; "
        "Start-Process -FilePath '";
    const std::string suffix = "' -ArgumentList '/P','/R','/UPDATE'";
    const struct {
        const char* path;
        const char* quoted;
    } cases[] = {
        {"C:\\Temp\\ZelkChatUpdate\\ZelkChat-2.1-setup.exe", "C:\\Temp\\ZelkChatUpdate\\ZelkChat-2.1-setup.exe"},
        {"C:\\Users\\O'Brien\\x.exe", "C:\\Users\\O''Brien\\x.exe"},
        {"C:\\a\u2018b.exe", "C:\\a\u2018\u2018b.exe"},
        {"C:\\a\u2019b.exe", "C:\\a\u2019\u2019b.exe"},
        {"C:\\a\u201ab.exe", "C:\\a\u201a\u201ab.exe"},
        {"C:\\a\u201bb.exe", "C:\\a\u201b\u201bb.exe"},
        {"'\u2018\u2019\u201a\u201b'", "''\u2018\u2018\u2019\u2019\u201a\u201a\u201b\u201b''"},
        {"C:\\\"$(x)\";`$y`\u201c.exe", "C:\\\"$(x)\";`$y`\u201c.exe"},  // only single quotes need care
        {"C:\\bad\xff.exe", "C:\\bad\uFFFD.exe"},
    };
    for (const auto& c : cases) EXPECT_EQ(handover_script(4242, c.path), prefix + c.quoted + suffix) << c.path;
}

// Start-Process resolves -FilePath as a wildcard path: "C:\Users\a[1]" is a
// character range there (it would find "C:\Users\a1"), unless the brackets
// carry PowerShell's wildcard escape, the backtick. A backtick of the path
// keeps its meaning: alone it is literal, but before a bracket or another
// backtick it would itself escape, so it is escaped there.
TEST(WindowsHandover, ScriptKeepsWildcardCharactersLiteral) {
    const std::string prefix =
        "$ErrorActionPreference='SilentlyContinue'; Wait-Process -Id 7 -Timeout 30; "
        "Start-Process -FilePath '";
    const std::string suffix = "' -ArgumentList '/P','/R','/UPDATE'";
    const struct {
        const char* path;
        const char* quoted;
    } cases[] = {
        {"C:\\Users\\li\\AppData\\Local\\Temp\\ZelkChatUpdate\\setup.exe",
         "C:\\Users\\li\\AppData\\Local\\Temp\\ZelkChatUpdate\\setup.exe"},
        {"C:\\Users\\a[1]\\setup.exe", "C:\\Users\\a`[1`]\\setup.exe"},
        {"C:\\Users\\a]b[\\setup.exe", "C:\\Users\\a`]b`[\\setup.exe"},
        {"C:\\Users\\O'Brien [x]\\setup.exe", "C:\\Users\\O''Brien `[x`]\\setup.exe"},
        {"C:\\[\u2019]\\s.exe", "C:\\`[\u2019\u2019`]\\s.exe"},
        {"C:\\a`b\\s.exe", "C:\\a`b\\s.exe"},
        {"C:\\a`[1]\\s.exe", "C:\\a```[1`]\\s.exe"},
        {"C:\\a``b\\s.exe", "C:\\a```b\\s.exe"},
        {"C:\\a (1)\\{2}\\s.exe", "C:\\a (1)\\{2}\\s.exe"},
    };
    for (const auto& c : cases) EXPECT_EQ(handover_script(7, c.path), prefix + c.quoted + suffix) << c.path;
}

TEST(WindowsHandover, PowerShellArguments) {
    EXPECT_EQ(handover_args("S"), (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle",
                                                            "Hidden", "-Command", "S"}));
}

TEST(WindowsLinksAndReveal, Arguments) {
    EXPECT_EQ(open_url_args("https://a.example/x?y=1&z=\"2\""),
              (std::vector<std::string>{"url.dll,FileProtocolHandler", "https://a.example/x?y=1&z=\"2\""}));
    EXPECT_EQ(reveal_argument("C:\\Users\\Me\\Downloads\\a b.pdf"), "/select,C:\\Users\\Me\\Downloads\\a b.pdf");
}

// Explorer and rundll32 read their command lines themselves, so these are
// the exact strings they receive.
TEST(WindowsLinksAndReveal, ExactCommandLines) {
    const struct {
        const char* path;
        const char* line;
    } reveals[] = {
        {"C:\\Users\\li\\Downloads\\report (1).pdf", "explorer /select,\"C:\\Users\\li\\Downloads\\report (1).pdf\""},
        {"C:\\Users\\li\\Downloads\\a,b.pdf", "explorer /select,\"C:\\Users\\li\\Downloads\\a,b.pdf\""},
        {"C:\\Users\\Jos\u00e9 N\u00fa\u00f1ez\\\u62a5\u544a.pdf",
         "explorer /select,\"C:\\Users\\Jos\u00e9 N\u00fa\u00f1ez\\\u62a5\u544a.pdf\""},
        {"\\\\server\\share\\x.txt", "explorer /select,\"\\\\server\\share\\x.txt\""},
    };
    for (const auto& c : reveals) EXPECT_EQ(reveal_command_line(c.path), c.line) << c.path;
    EXPECT_EQ(reveal_command_line("C:\\a\"b.txt"), std::nullopt) << "no Windows path holds a double quote";

    const struct {
        const char* url;
        const char* line;
    } links[] = {
        {"https://a.example/x?y=1&z=2#f", "rundll32 url.dll,FileProtocolHandler https://a.example/x?y=1&z=2#f"},
        {"https://a.example/x?q=\"2\"", "rundll32 url.dll,FileProtocolHandler https://a.example/x?q=%222%22"},
        {"https://a.example/a b\tc", "rundll32 url.dll,FileProtocolHandler https://a.example/a%20b%09c"},
        {"https://a.example/%20\\x^&|<>", "rundll32 url.dll,FileProtocolHandler https://a.example/%20\\x^&|<>"},
        {"https://\u4f8b\u5b50.example/\u62a5?n=\u00e9",
         "rundll32 url.dll,FileProtocolHandler https://%E4%BE%8B%E5%AD%90.example/%E6%8A%A5?n=%C3%A9"},
        {"https://a.example/\x7f", "rundll32 url.dll,FileProtocolHandler https://a.example/%7F"},
    };
    for (const auto& c : links) EXPECT_EQ(open_url_command_line(c.url), c.line) << c.url;
}

TEST(WindowsHandover, WildcardCharactersOfPowerShell) {
    for (const char* plain : {"C:\\Users\\li\\AppData\\Local\\Temp\\ZelkChatUpdate", "C:\\a (1)\\b{2}", ""})
        EXPECT_FALSE(has_powershell_wildcard(plain)) << plain;
    for (const char* pattern : {"C:\\Users\\a[1]\\Temp", "C:\\x]", "C:\\x*", "C:\\x?"})
        EXPECT_TRUE(has_powershell_wildcard(pattern)) << pattern;
}

// reg prints in the OEM code page: the running executable's path, printed
// lossily, reads as the path again; nothing else changes.
TEST(WindowsRegRunValue, PrintedPathIsRestored) {
    const std::string path = "C:\\Users\\\u5f20\u4e09\\ZelkChat.exe";
    const std::string printed = "C:\\Users\\??\\ZelkChat.exe";
    const auto line = [](const std::string& data) { return "    ZelkChat    REG_SZ    \"" + data + "\"\r\n"; };
    const struct {
        const char* name;
        std::string text, restored;
    } cases[] = {
        {"printed lossily", line(printed), line(path)},
        {"other letter case", line("c:\\users\\??\\zelkchat.exe"), line(path)},
        {"another copy's path", line("C:\\Other\\ZelkChat.exe"), line("C:\\Other\\ZelkChat.exe")},
        {"no value", "", ""},
        {"twice", printed + printed, path + path},
    };
    for (const auto& c : cases) EXPECT_EQ(restore_printed_path(c.text, printed, path), c.restored) << c.name;
    EXPECT_EQ(restore_printed_path("abc", "", "x"), "abc");
}

// Each argument as CommandLineToArgvW reads it back.
TEST(WindowsCommandLine, Quoting) {
    const struct {
        const char* arg;
        const char* quoted;
    } cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"tab\there", "\"tab\there\""},
        {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},  // a final backslash is doubled
        {"C:\\dir\\file", "C:\\dir\\file"},                    // backslashes alone stay as they are
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},  // backslashes before a quote are doubled
        {"\"C:\\Program Files\\ZelkChat\\ZelkChat.exe\"", "\"\\\"C:\\Program Files\\ZelkChat\\ZelkChat.exe\\\"\""},
        {"& | < > ^ %PATH%", "\"& | < > ^ %PATH%\""},
    };
    for (const auto& c : cases) {
        std::string line;
        append_command_line_argument(line, c.arg);
        EXPECT_EQ(line, c.quoted) << c.arg;
    }
    EXPECT_EQ(command_line("reg", {"query", "HKCU\\Run", "/v", "Zelk Chat"}), "reg query HKCU\\Run /v \"Zelk Chat\"");
}

}  // namespace
}  // namespace zelk::os::win
