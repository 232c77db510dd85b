/*
 * Checks is_valid_device_token against a table of strings built from kDeviceTokenPrefix. The table
 * covers part lengths at and just past their bounds, the number of full stops, the allowed
 * characters, surrounding blanks and the exact case of the prefix.
 */
#include <gtest/gtest.h>

#include <string>

#include "device/device_token.hpp"

namespace zelk::device {
namespace {

// Builds the prefix, then first letters 'a', a full stop, then second letters 'B', so each case
// can state its two part lengths as plain numbers.
std::string token(std::size_t first, std::size_t second, std::string_view prefix = kDeviceTokenPrefix) {
    return std::string(prefix) + std::string(first, 'a') + "." + std::string(second, 'B');
}

TEST(DeviceTokenForm, Table) {
    std::string other_case(kDeviceTokenPrefix);
    other_case[0] = char(other_case[0] ^ 0x20);  // a letter in the other case
    // The "another prefix" case expects validity only if "xx_" happens to be the real prefix, so
    // the table stays correct whatever the prefix is.
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {token(10, 10), true},
        {token(40, 40), true},
        {token(10, 40), true},
        {std::string(kDeviceTokenPrefix) + "Az09-_Az09-.__--09azAZ", true},
        {token(9, 10), false},
        {token(10, 9), false},
        {token(41, 10), false},
        {token(10, 41), false},
        {std::string(kDeviceTokenPrefix) + std::string(21, 'a'), false},            // no full stop
        {token(10, 10) + ".abcdefghij", false},                                     // second full stop
        {std::string(kDeviceTokenPrefix) + "abcde.fghij.klmnopqrst", false},        // two stops, parts short
        {std::string(kDeviceTokenPrefix) + "abcdefghi+.abcdefghij", false},         // '+'
        {std::string(kDeviceTokenPrefix) + "abcdefghi\xC3\xA9.abcdefghij", false},  // non-ASCII letter
        {std::string(kDeviceTokenPrefix) + "abcdefghij.abcdefghi ", false},         // trailing blank
        {" " + token(10, 10), false},                                               // leading blank
        {token(10, 10, other_case), false},                                         // prefix in another case
        {token(10, 10, "xx_"), kDeviceTokenPrefix == "xx_"},                        // another prefix
        {std::string(kDeviceTokenPrefix) + "." + std::string(10, 'a'), false},      // empty first part
        {std::string(kDeviceTokenPrefix), false},
        {std::string(kDeviceTokenPrefix).substr(0, 2), false},
        {"", false},
    };
    // The quotes around the text in the failure message make leading and trailing blanks visible.
    for (const auto& c : cases) EXPECT_EQ(is_valid_device_token(c.text), c.valid) << '"' << c.text << '"';
}

TEST(DeviceTokenForm, LengthBoundsOfTheWholeToken) {
    // These sizes imply a three-character prefix: 3 + 10 + 1 + 10 = 24 for the shortest token and
    // 3 + 40 + 1 + 40 = 84 for the longest.
    EXPECT_EQ(token(10, 10).size(), 24u);
    EXPECT_EQ(token(40, 40).size(), 84u);
}

}  // namespace
}  // namespace zelk::device
