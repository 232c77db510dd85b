#include <gtest/gtest.h>

#include <optional>

#include "device/machine_id.hpp"

namespace zelk::device {
namespace {

TEST(DeviceMachineGuidAcceptance, LinuxFileContents) {
    // The machine-id file: 32 hexadecimal digits and a line feed.
    EXPECT_EQ(accept_machine_guid("0123456789abcdef0123456789abcdef\n"), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(accept_machine_guid("00000000000000000000000000000000\n"), std::nullopt);
    EXPECT_EQ(accept_machine_guid("  \n"), std::nullopt);
    EXPECT_EQ(accept_machine_guid(""), std::nullopt);
}

}  // namespace
}  // namespace zelk::device
