#include <gtest/gtest.h>

#include <string>

#include "device/device_token.hpp"

namespace zelk::device {
namespace {

std::string token(std::size_t first, std::size_t second, std::string_view prefix = DEVICE_TOKEN_PREFIX) {
    return std::string(prefix) + std::string(first, 'a') + "." + std::string(second, 'B');
}

TEST(DeviceTokenForm, Table) {
    std::string other_case(DEVICE_TOKEN_PREFIX);
    other_case[0] = char(other_case[0] ^ 0x20);  // a letter in the other case
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {token(10, 10), true},
        {token(40, 40), true},
        {token(10, 40), true},
        {std::string(DEVICE_TOKEN_PREFIX) + "Az09-_Az09-.__--09azAZ", true},
        {token(9, 10), false},
        {token(10, 9), false},
        {token(41, 10), false},
        {token(10, 41), false},
        {std::string(DEVICE_TOKEN_PREFIX) + std::string(21, 'a'), false},            // no full stop
        {token(10, 10) + ".abcdefghij", false},                                      // second full stop
        {std::string(DEVICE_TOKEN_PREFIX) + "abcde.fghij.klmnopqrst", false},        // two stops, parts short
        {std::string(DEVICE_TOKEN_PREFIX) + "abcdefghi+.abcdefghij", false},         // '+'
        {std::string(DEVICE_TOKEN_PREFIX) + "abcdefghi\xC3\xA9.abcdefghij", false},  // non-ASCII letter
        {std::string(DEVICE_TOKEN_PREFIX) + "abcdefghij.abcdefghi ", false},         // trailing blank
        {" " + token(10, 10), false},                                                // leading blank
        {token(10, 10, other_case), false},                                          // prefix in another case
        {token(10, 10, "xx_"), DEVICE_TOKEN_PREFIX == "xx_"},                        // another prefix
        {std::string(DEVICE_TOKEN_PREFIX) + "." + std::string(10, 'a'), false},      // empty first part
        {std::string(DEVICE_TOKEN_PREFIX), false},
        {std::string(DEVICE_TOKEN_PREFIX).substr(0, 2), false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_device_token(c.text), c.valid) << '"' << c.text << '"';
}

TEST(DeviceTokenForm, LengthBoundsOfTheWholeToken) {
    EXPECT_EQ(token(10, 10).size(), 24u);
    EXPECT_EQ(token(40, 40).size(), 84u);
}

}  // namespace
}  // namespace zelk::device
