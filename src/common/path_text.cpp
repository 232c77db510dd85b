/*
 * Converts between filesystem paths and UTF-8 text, choosing at compile time by the path's
 * character type. Where that type is wchar_t, text goes through the UTF-16 coders below, which put
 * U+FFFD in place of an unpaired surrogate or invalid UTF-8; otherwise the bytes pass unchanged
 * and are only checked for validity. path_to_utf8 and is_unicode_path share native_to_utf8, the
 * second keeping only its validity flag and dropping the text. The coders rest on append_utf8,
 * utf8_lossy, next_code_point and is_valid_utf8 from text.hpp.
 */
#include "common/path_text.hpp"

#include <type_traits>

#include "common/text.hpp"

namespace zelk {

namespace {

namespace fs = std::filesystem;
// Decides at compile time whether paths hold wide characters and need the UTF-16 coders.
constexpr bool kWidePaths = std::is_same_v<fs::path::value_type, wchar_t>;

// UTF-16 to UTF-8 and back; an unpaired surrogate or invalid UTF-8 becomes
// U+FFFD. Only wide (Windows) paths call them.
[[maybe_unused]] std::string utf16_to_utf8(std::wstring_view in, bool* valid) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // The mask keeps each unit to 16 bits where wchar_t is wider.
        char32_t c = char32_t(in[i]) & 0xFFFF;
        // A high surrogate followed by a low one forms one code point: D83D DE00 gives 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && (char32_t(in[i + 1]) & 0xFC00) == 0xDC00) {
            c = 0x10000 + ((c - 0xD800) << 10) + ((char32_t(in[i + 1]) & 0xFFFF) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // Any other surrogate stands alone and becomes U+FFFD; `valid` is only ever set to
            // false, so the caller starts it at true.
            c = 0xFFFD;
            if (valid) *valid = false;
        }
        append_utf8(out, c);
    }
    return out;
}

[[maybe_unused]] std::wstring utf8_to_utf16(std::string_view in) {
    // utf8_lossy replaces invalid sequences first, so value_or is a second net; next_code_point
    // must move `pos` forward on each call for this loop to end.
    const std::string text = utf8_lossy(in);
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = next_code_point(text, pos).value_or(0xFFFD);
        // Code points above the 16-bit range split into a pair: 0x1F600 gives 0xD800 + 0x3D and
        // 0xDC00 + 0x200, that is D83D DE00.
        if (c >= 0x10000) {
            out += wchar_t(0xD800 + ((c - 0x10000) >> 10));
            out += wchar_t(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += wchar_t(c);
        }
    }
    return out;
}

// The native string as UTF-8; `valid` learns whether it was Unicode.
template <class Native>
std::string native_to_utf8(const Native& native, bool* valid) {
    if constexpr (std::is_same_v<typename Native::value_type, wchar_t>) {
        return utf16_to_utf8(native, valid);
    } else {
        // Narrow paths come back byte for byte; only their validity is checked.
        if (valid) *valid = is_valid_utf8(native);
        return std::string(native);
    }
}

}  // namespace

fs::path path_from_utf8(std::string_view text) {
    if constexpr (kWidePaths) return fs::path(utf8_to_utf16(text));
    else return fs::path(std::string(text));
}

// No validity is wanted, so no flag is passed.
std::string path_to_utf8(const fs::path& path) { return native_to_utf8(path.native(), nullptr); }

bool is_unicode_path(const fs::path& path) {
    // Starts true because native_to_utf8 only ever clears it.
    bool valid = true;
    native_to_utf8(path.native(), &valid);
    return valid;
}

}  // namespace zelk
