/*
 * Provides UTF-8 decoding, white-space trimming, ASCII case helpers, hex and percent encoding, and
 * strict decimal parsing. next_code_point is the one decoder: validation, lossy repair and both
 * ends of the trim step through text with it, so they agree on what is well-formed and how far an
 * ill-formed sequence reaches. The remaining helpers work on single bytes and pass non-ASCII bytes
 * through unchanged.
 */
#include "common/text.hpp"

namespace zelk {

// Requires pos < text.size(), since byte(pos) reads without a bounds check.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    // Lengths and the allowed range of the second byte (Unicode table 3-7).
    std::size_t length = 0;
    // The narrowed second-byte ranges reject overlong forms (E0, F0), surrogates (ED) and values
    // past U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead == 0xE0) length = 3, lo = 0xA0;
    else if (lead == 0xED) length = 3, hi = 0x9F;
    else if (lead >= 0xE1 && lead <= 0xEF) length = 3;
    else if (lead == 0xF0) length = 4, lo = 0x90;
    else if (lead == 0xF4) length = 4, hi = 0x8F;
    else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
    // Continuation bytes 80-BF and the leads C0, C1 and F5-FF have no length, so one byte is
    // skipped.
    if (length == 0) {
        ++pos;
        return std::nullopt;
    }
    // The mask keeps the lead's payload bits: 0x1F for 2 bytes, 0x0F for 3, 0x07 for 4. For
    // example, with C3 A9, 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 = U+00E9.
    char32_t cp = lead & (0x7F >> length);
    // On an ill-formed sequence, `pos` skips its maximal well-formed prefix.
    for (std::size_t i = 1; i < length; ++i) {
        if (pos + i >= text.size()) {
            // Here pos + i equals the size, so a truncated sequence ends the scan at the end of
            // the text.
            pos += i;
            return std::nullopt;
        }
        const unsigned char c = byte(pos + i);
        const bool ok = i == 1 ? (c >= lo && c <= hi) : (c & 0xC0) == 0x80;
        if (!ok) {
            // This skips the lead and the i - 1 continuation bytes already accepted. For example,
            // E2 82 41 advances pos by 2, so 41 is read next as 'A'.
            pos += i;
            return std::nullopt;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    pos += length;
    return cp;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();)
        if (!next_code_point(text, pos)) return false;
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const std::size_t start = pos;
        // Well-formed code points are copied byte for byte, and each ill-formed prefix becomes one
        // U+FFFD, so E2 82 41 turns into EF BF BD 41.
        if (next_code_point(bytes, pos)) out.append(bytes.substr(start, pos - start));
        else out += "\xEF\xBF\xBD";
    }
    return out;
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        auto cp = next_code_point(text, next);
        // An ill-formed sequence stops the trim just as a non-space does.
        if (!cp || !is_unicode_white_space(*cp)) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        // The loop backs up over at most three continuation bytes. A decode that does not end
        // exactly at end means the tail is ill-formed, and that tail is kept. For example, a
        // trailing E3 80 80 decodes from end - 3 to U+3000 and is removed.
        std::size_t next = start;
        auto cp = next_code_point(text, next);
        if (!cp || next != end || !is_unicode_white_space(*cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i], b = prefix[i];
        if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

bool is_web_address(std::string_view text, SchemeCase letters) {
    if (letters == SchemeCase::exact) return text.starts_with("https://") || text.starts_with("http://");
    return starts_with_ascii_ci(text, "https://") || starts_with_ascii_ci(text, "http://");
}

void append_hex_lower(std::string& out, std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    out.reserve(out.size() + bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
}

std::string hex_encode_lower(std::span<const std::uint8_t> bytes) {
    std::string out;
    append_hex_lower(out, bytes);
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

std::optional<std::uint64_t> parse_decimal(std::string_view text, DecimalSign sign, std::uint64_t max) {
    if (sign == DecimalSign::optional_plus && text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // This rejects when value * 10 + digit would pass max. With max 255, the digits 25 then 5
        // pass (250 / 10 = 25), but 25 then 6 fail (249 / 10 = 24). The digit > max test keeps max
        // - digit from wrapping.
        if (digit > max || value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string percent_encode_bytes(std::string_view text, bool (*encode)(unsigned char byte)) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (encode(byte)) {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace zelk
