#include "downloads/file_names.hpp"

#include <vector>

#include "common/path_text.hpp"
#include "common/text.hpp"
#include "common/result.hpp"

namespace fs = std::filesystem;

namespace zelk::downloads {

namespace {

bool is_forbidden(char32_t c) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    // Bidirectional embeddings, overrides and isolates would make a name
    // show in another order than it has ("invoice\u202etxt.exe").
    if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return true;
    switch (c) {
        case U'"':
        case U'*':
        case U':':
        case U'<':
        case U'>':
        case U'?':
        case U'|': return true;
        default: return false;
    }
}

// Byte offsets of each character's start in valid UTF-8 `text`.
std::vector<std::size_t> char_starts(std::string_view text) {
    std::vector<std::size_t> starts;
    for (std::size_t pos = 0; pos < text.size();) {
        starts.push_back(pos);
        next_code_point(text, pos);
    }
    return starts;
}

// The split point of a name into stem and extension: its last "." unless
// that is the first character or there is none (npos).
std::size_t extension_start(std::string_view name) {
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? std::string_view::npos : dot;
}

}  // namespace

std::string replace_forbidden_file_name_chars(std::string_view name) {
    const std::string valid = is_valid_utf8(name) ? std::string(name) : utf8_lossy(name);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t pos = 0; pos < valid.size();) {
        const auto c = next_code_point(valid, pos);
        if (!c) continue;  // cannot happen after utf8_lossy
        if (is_forbidden(*c)) {
            out += '_';
        } else {
            append_utf8(out, *c);
        }
    }
    return out;
}

bool is_reserved_device_name(std::string_view name) {
    // Windows ignores blanks at the end of the part before the first dot, so
    // "CON .txt" is CON as well.
    std::string_view stem = name.substr(0, name.find('.'));
    while (stem.ends_with(' ')) stem.remove_suffix(1);
    const std::string lower = ascii_lower(stem);
    if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul" || lower == "conin$" || lower == "conout$")
        return true;
    if (!lower.starts_with("com") && !lower.starts_with("lpt")) return false;
    const std::string_view number = std::string_view(lower).substr(3);
    // A digit, or one of the superscript digits that Windows takes as well.
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\u00b9" || number == "\u00b2" ||
           number == "\u00b3";
}

namespace {

void trim_trailing_dots_and_blanks(std::string_view& name) {
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
    const auto slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    const std::string replaced = replace_forbidden_file_name_chars(name);
    std::string_view cleaned = trim_unicode_white_space(replaced);
    trim_trailing_dots_and_blanks(cleaned);

    if (cleaned.empty()) return std::string(kDefaultFileName);
    if (is_reserved_device_name(cleaned)) return std::string(kDefaultFileName) + "_" + std::string(cleaned);
    const auto starts = char_starts(cleaned);
    if (starts.size() > kMaxNameChars) {
        // A cut can leave a name that ends in a dot or blank, or one that is
        // a device name: the same rules apply again.
        cleaned = cleaned.substr(0, starts[kMaxNameChars]);
        trim_trailing_dots_and_blanks(cleaned);
        // Only dots and blanks before the cut: nothing of the name is left.
        if (cleaned.empty()) return std::string(kDefaultFileName);
        if (is_reserved_device_name(cleaned)) return std::string(kDefaultFileName) + "_" + std::string(cleaned);
    }
    return std::string(cleaned);
}

std::string numbered_file_name(std::string_view name, int n) {
    if (n == 0) return std::string(name);
    const auto ext = extension_start(name);
    const std::string_view stem = name.substr(0, ext);
    const std::string_view extension = ext == std::string_view::npos ? std::string_view{} : name.substr(ext);
    return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(extension);
}

// The size of a name as the file system limits it: UTF-16 units on Windows
// (NTFS allows 255), bytes elsewhere.
std::size_t name_size(std::string_view utf8) {
#ifdef _WIN32
    std::size_t units = 0;
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) ++units;  // a character's first byte
        if (byte >= 0xF0) ++units;           // beyond the BMP: a surrogate pair
    }
    return units;
#else
    return utf8.size();
#endif
}

std::string fit_file_name_bytes(std::string_view name, std::size_t max_bytes) {
    if (name_size(name) <= max_bytes) return std::string(name);
    const auto ext = extension_start(name);
    std::string_view stem = name.substr(0, ext);
    std::string_view extension = ext == std::string_view::npos ? std::string_view{} : name.substr(ext);
    if (name_size(extension) >= max_bytes) {  // no room for any stem: cut the whole name
        stem = name;
        extension = {};
    }
    const std::size_t room = max_bytes - name_size(extension);
    std::size_t cut = 0;
    for (std::size_t start : char_starts(stem)) {
        if (name_size(stem.substr(0, start)) > room) break;
        cut = start;
    }
    if (name_size(stem) <= room) cut = stem.size();
    const std::string fitted = std::string(stem.substr(0, cut)) + std::string(extension);
    // The cut name obeys the same rules as a cleaned one.
    std::string_view trimmed = fitted;
    trim_trailing_dots_and_blanks(trimmed);
    if (trimmed.empty()) {
        // Below the size of the default name's first character nothing fits;
        // cutting the default name again would never end.
        if (name == kDefaultFileName) return {};
        return fit_file_name_bytes(kDefaultFileName, max_bytes);
    }
    if (is_reserved_device_name(trimmed)) {
        const std::string prefixed = std::string(kDefaultFileName) + "_" + std::string(trimmed);
        if (name_size(prefixed) <= max_bytes) return prefixed;
        return fit_file_name_bytes(prefixed, max_bytes);
    }
    return std::string(trimmed);
}

std::string without_partial_suffix(std::string_view name) {
    std::string out(name);
    if (ascii_lower(name).ends_with(kPartialSuffix)) out[out.size() - kPartialSuffix.size()] = '_';
    return out;
}

bool path_taken(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    // Anything but a clear "not found" counts as taken, so nothing is replaced.
    return !(status.type() == fs::file_type::not_found);
}

Result<fs::path> choose_free_download_path(const fs::path& folder, std::string_view name) {
    for (int n = 0; n <= kMaxNameCounter; ++n) {
        fs::path candidate = folder / path_from_utf8(numbered_file_name(name, n));
        if (!path_taken(candidate)) return candidate;
    }
    return std::unexpected(std::string(kNoFreeNameMessage));
}

}  // namespace zelk::downloads
