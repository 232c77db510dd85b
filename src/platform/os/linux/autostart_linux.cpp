// Autostart at log-on on Linux: the user's XDG autostart entry
// $XDG_CONFIG_HOME/autostart/<identifier>.desktop. Results carry exit codes
// in the manner of the Windows registry tool: 0 for success, 1 when the
// entry is missing or cannot be written or removed.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/os/linux/device_linux.hpp"

namespace fs = std::filesystem;

namespace zelk::os {

namespace posix {

namespace {

// XDG_CONFIG_HOME counts only when absolute; otherwise HOME, then the password database, gives the
// home, which must be absolute too, and its .config folder is used.
Result<fs::path> config_home() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return fs::path(xdg);
    std::string home;
    if (const char* h = std::getenv("HOME")) home = h;
    if (home.empty()) {
        if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home = pw->pw_dir;
    }
    if (home.empty() || home.front() != '/') return std::unexpected(std::string("the home folder is unknown"));
    return fs::path(home) / ".config";
}

// Trailing '\r' is stripped too, so CRLF lines compare like LF lines.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The value of `key` on a "key=value" line (blanks around '=' allowed).
std::optional<std::string_view> value_of(std::string_view line, std::string_view key) {
    line = trim_blanks(line);
    if (!line.starts_with(key)) return std::nullopt;
    std::string_view rest = trim_blanks(line.substr(key.size()));
    // Any other character after the key, as in "ExecStop=" or "Exec[de]=", makes the line another
    // key's.
    if (!rest.starts_with('=')) return std::nullopt;
    return trim_blanks(rest.substr(1));
}

// Undoes the escapes of a string value; nothing for a malformed escape.
std::optional<std::string> unescape_entry_value(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            out += value[i];
            continue;
        }
        if (++i == value.size()) return std::nullopt;
        switch (value[i]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            default: out += '\\', out += value[i]; break;  // left for the quoting rule
        }
    }
    return out;
}

// An entry the user has switched off is no entry.
bool switched_off(std::string_view entry) {
    // Every line is checked, the last even without a newline, and section headers are not
    // considered: Hidden=true or X-GNOME-Autostart-enabled=false on any line switches the entry
    // off.
    std::size_t pos = 0;
    while (pos <= entry.size()) {
        const std::size_t lf = entry.find('\n', pos);
        const std::string_view line =
            entry.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        if (auto v = value_of(line, "Hidden"); v && *v == "true") return true;
        if (auto v = value_of(line, "X-GNOME-Autostart-enabled"); v && *v == "false") return true;
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
    }
    return false;
}

}  // namespace

Result<fs::path> autostart_entry_path(std::string_view app_identifier) {
    auto base = config_home();
    if (!base) return std::unexpected(base.error());
    return *base / "autostart" / (std::string(app_identifier) + ".desktop");
}

std::string quote_exec_argument(std::string_view argument) {
    std::string out = "\"";
    for (const char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    out += '"';
    return out;
}

// A space is escaped only as the first character, because value_of trims leading blanks on
// reading.
std::string escape_entry_value(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else if (c == ' ' && i == 0) out += "\\s";
        else out += c;
    }
    return out;
}

// One pair of surrounding double quotes around value_data is dropped; the path is then quoted for
// Exec and escaped as a string value, so one backslash in it becomes four.
std::string desktop_entry_text(std::string_view name, std::string_view value_data) {
    std::string_view path = value_data;
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
    std::string text = "[Desktop Entry]\nType=Application\n";
    text += "Name=" + escape_entry_value(name) + "\n";
    text += "Exec=" + escape_entry_value(quote_exec_argument(path)) + "\n";
    text += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
    return text;
}

// Undoes the string escapes, then splits on blanks outside quotes. Inside quotes a backslash is
// dropped only before " ` $ or \; an unterminated quote or a trailing backslash gives nothing.
// Empty quotes still make an argument, and %% becomes % at the end, reversing desktop_entry_text.
std::optional<std::vector<std::string>> parse_exec_value(std::string_view value) {
    const auto command = unescape_entry_value(value);
    if (!command) return std::nullopt;
    std::vector<std::string> args;
    std::string current;
    bool in_arg = false, quoted = false;
    for (std::size_t i = 0; i < command->size(); ++i) {
        const char c = (*command)[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\') {
                if (i + 1 == command->size()) return std::nullopt;
                const char next = (*command)[++i];
                if (next != '"' && next != '`' && next != '$' && next != '\\') current += '\\';
                current += next;
            } else {
                current += c;
            }
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (in_arg) args.push_back(std::move(current));
            current.clear();
            in_arg = false;
        } else if (c == '"') {
            quoted = in_arg = true;
        } else {
            current += c;
            in_arg = true;
        }
    }
    if (quoted) return std::nullopt;
    if (in_arg) args.push_back(std::move(current));
    for (auto& arg : args) {
        std::string plain;
        for (std::size_t i = 0; i < arg.size(); ++i) {
            plain += arg[i];
            if (arg[i] == '%' && i + 1 < arg.size() && arg[i + 1] == '%') ++i;
        }
        arg = std::move(plain);
    }
    return args;
}

// Only Exec lines it can parse are rebuilt; other lines, and each line's CR and newline, are
// copied as they were.
std::string entry_text_for_reading(std::string_view entry) {
    std::string out;
    std::size_t pos = 0;
    while (pos < entry.size()) {
        const std::size_t lf = entry.find('\n', pos);
        const std::size_t end = lf == std::string_view::npos ? entry.size() : lf;
        std::string_view line = entry.substr(pos, end - pos);
        const bool cr = line.ends_with('\r');
        if (cr) line.remove_suffix(1);
        auto value = value_of(line, "Exec");
        auto args = value ? parse_exec_value(*value) : std::nullopt;
        if (args) {
            out += "Exec=";
            // Example: arguments /a b/c and -x are written as Exec="/a b/c" "-x", with nothing
            // inside the quotes escaped.
            for (std::size_t i = 0; i < args->size(); ++i) out += (i ? " \"" : "\"") + (*args)[i] + "\"";
        } else {
            out += line;
        }
        if (cr) out += '\r';
        if (lf != std::string_view::npos) out += '\n';
        pos = end + 1;
    }
    return out;
}

}  // namespace posix

// Exit code 1 with no text when the path is unknown, the file cannot be opened or read, or the
// entry is switched off; otherwise 0 with the text, its Exec made readable.
Result<ProcessOutcome> autostart_read(std::string_view app_identifier, std::string_view /*value_name*/) {
    ProcessOutcome missing{1, {}};
    auto path = posix::autostart_entry_path(app_identifier);
    if (!path) return missing;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return missing;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || posix::switched_off(text)) return missing;
    return ProcessOutcome{0, posix::entry_text_for_reading(text)};
}

// value_name becomes Name and value_data Exec; an error creating the folder is ignored, and the
// result rests on write_file_replacing through <path>.tmp.
Result<int> autostart_enable(std::string_view app_identifier, std::string_view value_name,
                             std::string_view value_data) {
    auto path = posix::autostart_entry_path(app_identifier);
    if (!path) return 1;
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    fs::path temp = *path;
    temp += ".tmp";
    return write_file_replacing(*path, temp, posix::desktop_entry_text(value_name, value_data)) ? 0 : 1;
}

// fs::remove gives false when no file existed, so a missing entry also yields 1.
Result<int> autostart_disable(std::string_view app_identifier, std::string_view /*value_name*/) {
    auto path = posix::autostart_entry_path(app_identifier);
    if (!path) return 1;
    std::error_code ec;
    return fs::remove(*path, ec) ? 0 : 1;
}

}  // namespace zelk::os
