/*
 * Builds the exact text the Windows layer hands to reg, rundll32, explorer and powershell, and
 * reads reg's output back. Each argument list is finally joined by command_line, which quotes
 * every piece through append_command_line_argument so that CreateProcessW's target splits it back
 * into the same arguments. The reg readers work on UTF-8: reg_value_token picks a value out of a
 * query's lines, and restore_printed_path swaps a lossily printed path for the real one. The
 * functions share no state.
 */
#include "platform/os/windows/forms.hpp"

#include "common/text.hpp"

namespace zelk::os::win {

namespace {

// The size check comes first, so the prefix-length slice of `text` is never shorter than `prefix`.
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == ascii_lower(prefix);
}

// The last piece of `line` between runs of White_Space; empty when there is none.
std::string_view last_token(std::string_view line) {
    // token_end moves past every non-blank code point, so the last run wins. For "  Run  REG_SZ
    // C:\a.exe" the result is "C:\a.exe". A code point that does not decode counts as part of a
    // token, and a blank or empty line gives begin == end == 0, an empty view.
    std::size_t token_begin = 0, token_end = 0;
    bool in_token = false;
    for (std::size_t pos = 0; pos < line.size();) {
        const std::size_t start = pos;
        auto cp = next_code_point(line, pos);
        const bool blank = cp && is_unicode_white_space(*cp);
        if (blank) {
            in_token = false;
        } else {
            if (!in_token) token_begin = start;
            in_token = true;
            token_end = pos;
        }
    }
    return line.substr(token_begin, token_end - token_begin);
}

// The apostrophe and U+2018 to U+201B, which handover_script doubles inside its single-quoted
// literal.
bool is_single_quote(char32_t c) { return c == 0x27 || (c >= 0x2018 && c <= 0x201B); }

}  // namespace

std::vector<std::string> reg_machine_guid_args() {
    return {"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid", "/reg:64"};
}

std::vector<std::string> reg_read_args(std::string_view value_name) {
    return {"query", std::string(kRunKey), "/v", std::string(value_name)};
}

std::vector<std::string> reg_enable_args(std::string_view value_name, std::string_view value_data) {
    return {"add", std::string(kRunKey),    "/v", std::string(value_name), "/t", "REG_SZ",
            "/d",  std::string(value_data), "/f"};
}

std::vector<std::string> reg_disable_args(std::string_view value_name) {
    return {"delete", std::string(kRunKey), "/v", std::string(value_name), "/f"};
}

std::optional<std::string> reg_value_token(std::string_view reg_stdout, std::string_view value_name) {
    // Lines are split on LF only. The start is matched on the trimmed line, but the token is taken
    // from the untrimmed one.
    const std::string text = utf8_lossy(reg_stdout);
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

        // Only the line's start matters; trimming its end as well changes nothing.
        if (!starts_with_ascii_ci(trim_unicode_white_space(line), value_name)) continue;
        return std::string(last_token(line));
    }
    return std::nullopt;
}

std::string restore_printed_path(std::string_view reg_text, std::string_view printed_path, std::string_view path) {
    // An empty `printed_path` would be found at every offset without advancing, so the text is
    // returned unchanged.
    if (printed_path.empty()) return std::string(reg_text);
    // Matches are found in the lowered copies, and their offsets are used on `reg_text`. Lowering
    // ASCII letters moves no byte.
    const std::string text_lower = ascii_lower(reg_text);
    const std::string printed_lower = ascii_lower(printed_path);
    std::string out;
    std::size_t from = 0;
    // The search resumes after each match, so matches never overlap. For "x C:\P y" with printed
    // "c:\p" and path "C:\Ü", the result is "x C:\Ü y".
    for (std::size_t at; (at = text_lower.find(printed_lower, from)) != std::string::npos;
         from = at + printed_lower.size()) {
        out.append(reg_text.substr(from, at - from));
        out.append(path);
    }
    out.append(reg_text.substr(from));
    return out;
}

std::vector<std::string> open_url_args(std::string_view url) {
    return {"url.dll,FileProtocolHandler", std::string(url)};
}

std::string link_without_quoting(std::string_view url) {
    // For example, "a b" becomes "a%20b" and a quote becomes "%22".
    return percent_encode_bytes(url, [](unsigned char byte) { return byte <= 0x20 || byte == '"' || byte >= 0x7F; });
}

std::string open_url_command_line(std::string_view url) {
    return command_line(kLinkProgram, open_url_args(link_without_quoting(url)));
}

std::string reveal_argument(std::string_view path_utf8) { return "/select," + std::string(path_utf8); }

std::optional<std::string> reveal_command_line(std::string_view path_utf8) {
    // An unescaped quote inside the path would close the quoted path early.
    if (path_utf8.find('"') != std::string_view::npos) return std::nullopt;
    return command_line(kRevealProgram, {}) + " /select,\"" + std::string(path_utf8) + "\"";
}

std::string handover_script(std::uint32_t pid, std::string_view installer_path_utf8) {
    const std::string path = utf8_lossy(installer_path_utf8);
    std::string quoted;
    quoted.reserve(path.size() + 8);
    for (std::size_t pos = 0; pos < path.size();) {
        const std::size_t start = pos;
        const auto cp = next_code_point(path, pos);
        const std::string_view character(path.data() + start, pos - start);
        // Start-Process resolves -FilePath as a wildcard path, whose escape
        // character is the backtick: "[" and "]" stay literal behind one. A
        // backtick of the path stays literal by itself except before "[",
        // "]" or another backtick; there it gets one before it too.
        if (cp && (*cp == U'[' || *cp == U']')) quoted += '`';
        // This looks at the raw byte after the backtick. For example, "a`[b" becomes "a```[b": one
        // backtick for the backtick, one for the bracket.
        if (cp && *cp == U'`' && pos < path.size() && (path[pos] == '[' || path[pos] == ']' || path[pos] == '`'))
            quoted += '`';
        quoted += character;
        // For example, "O'Neil" becomes "O''Neil" inside the literal.
        if (cp && is_single_quote(*cp)) quoted += character;
    }
    return "$ErrorActionPreference='SilentlyContinue'; Wait-Process -Id " + std::to_string(pid) +
           " -Timeout 30; Start-Process -FilePath '" + quoted + "' -ArgumentList '/P','/R','/UPDATE'";
}

std::vector<std::string> handover_args(std::string_view script) {
    return {"-NoProfile", "-ExecutionPolicy", "Bypass", "-WindowStyle", "Hidden", "-Command", std::string(script)};
}

bool has_powershell_wildcard(std::string_view path_utf8) {
    return path_utf8.find_first_of("[]*?") != std::string_view::npos;
}

void append_command_line_argument(std::string& line, std::string_view arg) {
    if (!line.empty()) line += ' ';
    // An empty argument takes the quoted branch and becomes "", so it still counts as one
    // argument.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        line += arg;
        return;
    }
    line += '"';
    std::size_t backslashes = 0;
    // A run of backslashes is held back until the next character shows whether it stands before a
    // quote. For example, a\"b gives "a\\\"b".
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count only before a quote: there they are doubled and
        // the quote is escaped.
        line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    // Trailing backslashes are doubled so that the closing quote stays a quote. For example,
    // "C:\my dir\" ends as \\".
    line.append(backslashes * 2, '\\');
    line += '"';
}

// The program name is quoted by the same rule as its arguments.
std::string command_line(std::string_view program, const std::vector<std::string>& args) {
    std::string line;
    append_command_line_argument(line, program);
    for (const auto& arg : args) append_command_line_argument(line, arg);
    return line;
}

}  // namespace zelk::os::win
