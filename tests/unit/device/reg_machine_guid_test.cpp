#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "device/machine_id.hpp"

namespace zelk::device {
namespace {

constexpr const char* kGuid = "4c4c4544-0042-3510-8057-b2c04f4b3732";

// What reg prints, CR LF line ends included.
std::string reg_output(std::string_view value_line) {
    return "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n" + std::string(value_line) + "\r\n\r\n";
}

TEST(DeviceRegMachineGuid, Table) {
    const struct {
        const char* name;
        std::string output;
        std::optional<std::string> guid;
    } cases[] = {
        {"usual line", reg_output("    MachineGuid    REG_SZ    4c4c4544-0042-3510-8057-b2c04f4b3732"), kGuid},
        {"capitals", reg_output("    MACHINEGUID    REG_SZ    4c4c4544-0042-3510-8057-b2c04f4b3732"), kGuid},
        {"small letters", reg_output("    machineguid    REG_SZ    4c4c4544-0042-3510-8057-b2c04f4b3732"), kGuid},
        {"tabs and no indent", reg_output("MachineGuid\tREG_SZ\t4c4c4544-0042-3510-8057-b2c04f4b3732"), kGuid},
        {"ideographic space before the name",
         reg_output("\xE3\x80\x80MachineGuid    REG_SZ    4c4c4544-0042-3510-8057-b2c04f4b3732"), kGuid},
        {"leading non-blank", reg_output("  x MachineGuid    REG_SZ    4c4c4544-0042-3510-8057-b2c04f4b3732"),
         std::nullopt},
        {"quotes", reg_output("    MachineGuid    REG_SZ    \"4c4c4544-0042-3510-8057-b2c04f4b3732\""), kGuid},
        {"several quotes", reg_output("    MachineGuid    REG_SZ    \"\"4c4c4544-0042-3510-8057-b2c04f4b3732\""),
         kGuid},
        {"letter case kept", reg_output("    MachineGuid    REG_SZ    4C4C4544-0042-3510-8057-B2C04F4B3732"),
         "4C4C4544-0042-3510-8057-B2C04F4B3732"},
        {"all zeros and hyphens", reg_output("    MachineGuid    REG_SZ    00000000-0000-0000-0000-000000000000"),
         std::nullopt},
        {"7 bytes", reg_output("    MachineGuid    REG_SZ    abcdefg"), std::nullopt},
        {"8 bytes", reg_output("    MachineGuid    REG_SZ    abcdefgh"), "abcdefgh"},
        {"7 bytes inside quotes", reg_output("    MachineGuid    REG_SZ    \"abcdefg\""), std::nullopt},
        {"empty data leaves the type name", reg_output("    MachineGuid    REG_SZ    "), std::nullopt},
        {"first match decides",
         reg_output("    MachineGuid    REG_SZ    0000-0000\r\n    MachineGuid    REG_SZ    " + std::string(kGuid)),
         std::nullopt},
        {"first match wins over a later one",
         reg_output("    MachineGuid    REG_SZ    first-guid-value\r\n    MachineGuid    REG_SZ    second-guid"),
         "first-guid-value"},
        {"LF only", "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\n    MachineGuid    REG_SZ    " +
                        std::string(kGuid) + "\n",
         kGuid},
        {"last line without a line feed", "    MachineGuid    REG_SZ    " + std::string(kGuid), kGuid},
        {"no matching line", "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n\r\n", std::nullopt},
        {"empty output", "", std::nullopt},
        {"invalid bytes in the value become U+FFFD",
         reg_output("    MachineGuid    REG_SZ    abcd\xFF" "efgh"), "abcd\xEF\xBF\xBD" "efgh"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_reg_machine_guid(c.output), c.guid) << c.name;
}

TEST(DeviceRegMachineGuid, QueryArguments) {
    EXPECT_EQ(reg_machine_guid_args(), (std::vector<std::string>{"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography",
                                                                 "/v", "MachineGuid", "/reg:64"}));
}

TEST(DeviceMachineGuidAcceptance, LinuxFileContents) {
    // The machine-id file: 32 hexadecimal digits and a line feed.
    EXPECT_EQ(accept_machine_guid("0123456789abcdef0123456789abcdef\n"), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(accept_machine_guid("00000000000000000000000000000000\n"), std::nullopt);
    EXPECT_EQ(accept_machine_guid("  \n"), std::nullopt);
    EXPECT_EQ(accept_machine_guid(""), std::nullopt);
}

}  // namespace
}  // namespace zelk::device
