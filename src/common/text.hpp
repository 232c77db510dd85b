// Small text helpers shared by the host's subsystems.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelk {

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// `bytes` as UTF-8, every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True for the code points of the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// `text` (UTF-8) without White_Space code points at either end.
std::string_view trim_unicode_white_space(std::string_view text);

// ASCII A-Z to a-z; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// True when `prefix` begins `text`, ASCII letters compared without regard to case.
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix);

// How a scheme's letters are compared: as written (the commands accept only
// lower case) or without regard to case, as URLs compare them.
enum class SchemeCase { exact, any };

// `text` with each byte for which `encode` holds written as %XX (upper-case
// hex digits); every other byte as it is.
std::string percent_encode_bytes(std::string_view text, bool (*encode)(unsigned char byte));

// True when `text` begins with "https://" or "http://".
bool is_web_address(std::string_view text, SchemeCase letters = SchemeCase::exact);

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string hex_encode_lower(std::span<const std::uint8_t> bytes);
void append_hex_lower(std::string& out, std::span<const std::uint8_t> bytes);

// Appends the code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t c);

// Whether a decimal number may begin with "+".
enum class DecimalSign { digits_only, optional_plus };

// The value of `text` read as a decimal number: ASCII digits only (after one
// "+" with DecimalSign::optional_plus), at least one, and at most `max`.
// Nothing for any other text: white space, a sign, an overflow, "".
std::optional<std::uint64_t> parse_decimal(std::string_view text, DecimalSign sign = DecimalSign::digits_only,
                                           std::uint64_t max = UINT64_MAX);

// Decodes the next UTF-8 code point at `pos`; nullopt for an ill-formed
// sequence (then `pos` skips the sequence's maximal well-formed prefix).
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

}  // namespace zelk
