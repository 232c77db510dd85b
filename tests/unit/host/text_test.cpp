#include <gtest/gtest.h>

#include "common/text.hpp"

using namespace zelk;

TEST(Text, TrimUnicodeWhiteSpace) {
    EXPECT_EQ(
        trim_unicode_white_space(" \t\n\v\f\r\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x y\u3000"),
        "x y");
    EXPECT_EQ(trim_unicode_white_space("\u200bx\u200b"), "\u200bx\u200b");  // zero-width space is not White_Space
    EXPECT_EQ(trim_unicode_white_space("\xFF "), "\xFF");
    EXPECT_EQ(trim_unicode_white_space("   "), "");
}

TEST(Text, Utf8) {
    EXPECT_TRUE(is_valid_utf8("开始提示音"));
    EXPECT_FALSE(is_valid_utf8("\xC0\x80"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // beyond U+10FFFF
    EXPECT_EQ(utf8_lossy("a\xFF"
                         "b"),
              "a\uFFFD"
              "b");
    EXPECT_EQ(utf8_lossy("a\xE6\x97"
                         "b"),
              "a\uFFFD"
              "b");  // one replacement for a cut sequence
    EXPECT_EQ(ascii_lower("C:\\Users\\ÄBC"), "c:\\users\\Äbc");
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(hex_encode_lower(bytes), "000fa5ff");
    EXPECT_EQ(hex_encode_lower({}), "");
}

TEST(Text, ParseDecimal) {
    using zelk::DecimalSign;
    const struct {
        const char* text;
        DecimalSign sign;
        std::uint64_t max;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"0", DecimalSign::digits_only, UINT64_MAX, 0},
        {"007", DecimalSign::digits_only, UINT64_MAX, 7},
        {"18446744073709551615", DecimalSign::digits_only, UINT64_MAX, UINT64_MAX},
        {"18446744073709551616", DecimalSign::digits_only, UINT64_MAX, std::nullopt},
        {"99999999999999999999", DecimalSign::digits_only, UINT64_MAX, std::nullopt},
        {"+5", DecimalSign::digits_only, UINT64_MAX, std::nullopt},
        {"+5", DecimalSign::optional_plus, UINT64_MAX, 5},
        {"+", DecimalSign::optional_plus, UINT64_MAX, std::nullopt},
        {"++5", DecimalSign::optional_plus, UINT64_MAX, std::nullopt},
        {"-1", DecimalSign::optional_plus, UINT64_MAX, std::nullopt},
        {"", DecimalSign::digits_only, UINT64_MAX, std::nullopt},
        {" 5", DecimalSign::digits_only, UINT64_MAX, std::nullopt},
        {"5 ", DecimalSign::digits_only, UINT64_MAX, std::nullopt},
        {"1a", DecimalSign::digits_only, UINT64_MAX, std::nullopt},
        {"\xd9\xa3", DecimalSign::digits_only, UINT64_MAX, std::nullopt},  // an Arabic-Indic digit
        {"4294967295", DecimalSign::digits_only, UINT32_MAX, UINT32_MAX},
        {"4294967296", DecimalSign::digits_only, UINT32_MAX, std::nullopt},
        {"9", DecimalSign::digits_only, 5, std::nullopt},
        {"5", DecimalSign::digits_only, 5, 5},
    };
    for (const auto& c : cases) EXPECT_EQ(zelk::parse_decimal(c.text, c.sign, c.max), c.value) << c.text;
}

TEST(Text, WebAddresses) {
    struct Case {
        const char* text;
        bool exact;
        bool any_case;
    };
    const Case cases[] = {
        {"https://example.org/", true, true}, {"http://", true, true},        {"HTTPS://example.org/", false, true},
        {"Http://x", false, true},            {"https:/x", false, false},     {"ftp://x", false, false},
        {" https://x", false, false},         {"httpx://x", false, false},    {"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_web_address(c.text), c.exact) << c.text;
        EXPECT_EQ(is_web_address(c.text, SchemeCase::any), c.any_case) << c.text;
    }
}
