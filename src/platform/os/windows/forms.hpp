// The exact forms the Windows OS layer hands to other programs: the `reg`
// argument lists and how its output is read, the installer hand-over's
// PowerShell script and arguments, the link and reveal arguments, and the
// command line that CreateProcessW receives. Plain functions on UTF-8 text,
// without Windows headers, so that every build compiles and tests them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::os::win {

// ---- reg ------------------------------------------------------------------------------

inline constexpr std::string_view kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The machine GUID query in the 64-bit view of the registry.
std::vector<std::string> reg_machine_guid_args();

// The Run value's three uses.
std::vector<std::string> reg_read_args(std::string_view value_name);
std::vector<std::string> reg_enable_args(std::string_view value_name, std::string_view value_data);
std::vector<std::string> reg_disable_args(std::string_view value_name);

// Reads the value's data out of what `reg query` printed (raw bytes, CR LF
// line ends included; decoded as UTF-8 with U+FFFD for invalid sequences):
// the first line that starts, after Unicode white space, with `value_name`
// (ASCII case ignored) decides, and its last white-space-separated token is
// the result. Nothing when no line starts that way.
std::optional<std::string> reg_value_token(std::string_view reg_stdout, std::string_view value_name);

// `reg` prints in the console's OEM code page, in which a character the code
// page lacks becomes "?". The autostart read gives reg's output as UTF-8
// (decoded from that code page) with the running executable's path put back
// where reg printed it: `reg_text` is the decoded output, `printed_path` the
// path as reg prints it (through the code page and back) and `path` the
// path itself, all UTF-8. Every place where `printed_path` occurs, ASCII
// letter case ignored, reads `path`; the rest stays as it is.
std::string restore_printed_path(std::string_view reg_text, std::string_view printed_path, std::string_view path);

// ---- links, reveal, hand-over ------------------------------------------------------------

inline constexpr std::string_view kLinkProgram = "rundll32";
inline constexpr std::string_view kRevealProgram = "explorer";
inline constexpr std::string_view kHandoverProgram = "powershell";

// "url.dll,FileProtocolHandler" and the link, two arguments.
std::vector<std::string> open_url_args(std::string_view url);
// rundll32 hands the rest of its command line to FileProtocolHandler as it
// stands, quotes and backslashes included, and in the ANSI code page. So
// the link goes in a form that needs no quoting: every byte that is a
// control character, a blank, a double quote, DEL or part of a non-ASCII
// character percent-encoded. Nothing else changes, so the link means what
// it meant.
std::string link_without_quoting(std::string_view url);
// The whole command line rundll32 reads for `url`.
std::string open_url_command_line(std::string_view url);

// The one argument: "/select," followed by the path as given.
std::string reveal_argument(std::string_view path_utf8);
// The command line explorer reads: explorer /select,"<path>". Explorer
// parses its own command line: a switch inside quotes is ignored and a comma
// outside quotes ends the path, so only the path is quoted. The C run-time
// reads the same line as the one argument reveal_argument gives. Nothing
// when the path holds a double quote, which no Windows path does.
std::optional<std::string> reveal_command_line(std::string_view path_utf8);

// The hand-over script: waits for `pid` (at most 30 s), then starts the
// installer with '/P','/R','/UPDATE'. The path goes into a single-quoted
// literal with every character PowerShell reads as a single quote (U+0027,
// U+2018, U+2019, U+201A, U+201B) doubled; invalid UTF-8 becomes U+FFFD.
// Windows PowerShell reads -FilePath as a wildcard path, so "[" and "]" get
// the wildcard escape character "`" before them, as does a "`" of the path
// that stands before "[", "]" or "`": the path is found as it is written,
// never as a pattern.
std::string handover_script(std::uint32_t pid, std::string_view installer_path_utf8);
// PowerShell's seven arguments around the script.
std::vector<std::string> handover_args(std::string_view script);
// True when PowerShell would read part of `path_utf8` as a wildcard ("[",
// "]", "*", "?"). Windows PowerShell resolves the current location as a
// pattern when Start-Process is given no working folder, and fails on one
// that is not a plain path.
bool has_powershell_wildcard(std::string_view path_utf8);

// ---- command lines -------------------------------------------------------------------------

// Appends `arg` to `line` (after one blank unless `line` is empty) so that
// the C run-time's parser (CommandLineToArgvW) reads it back as that one
// argument: bare when it is non-empty and holds no blank, tab, new line,
// vertical tab or double quote, else in double quotes with backslashes
// doubled before a quote and at the end.
void append_command_line_argument(std::string& line, std::string_view arg);
// The whole command line: the program, then every argument.
std::string command_line(std::string_view program, const std::vector<std::string>& args);

}  // namespace zelk::os::win
