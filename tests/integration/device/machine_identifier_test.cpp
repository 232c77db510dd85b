/*
 * Tests reading the machine identifier from an ordered list of candidate files and turning it into
 * a machine id. The fixture points the reader at two temporary files, checked first then second;
 * one test walks through which file wins and how compute_machine_id treats the result. The other
 * compares the real reader with the system's own files, and skips when there are none.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "device/machine_id.hpp"
#include "platform/os/linux/device_linux.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zelk {
namespace {

namespace fs = std::filesystem;

class DeviceMachineIdentifierFiles : public ::testing::Test {
protected:
    void SetUp() override { files_ = {dir_ / "etc-machine-id", dir_ / "dbus-machine-id"}; }
    void put(int i, std::string_view text) { test::write_file(files_[i], text); }
    zelk::Result<std::string> read() { return os::posix::read_machine_identifier_from(files_); }

    test::TempDir tmp_{"zelk-mid"};
    fs::path dir_ = tmp_.path;
    std::vector<fs::path> files_;
};

TEST_F(DeviceMachineIdentifierFiles, FirstUsableFileWins) {
    EXPECT_FALSE(read()) << "neither file";
    put(1, "dbusdbusdbusdbusdbusdbusdbusdbus\n");
    // The text comes back as stored, trailing newline included.
    EXPECT_EQ(read(), "dbusdbusdbusdbusdbusdbusdbusdbus\n");
    put(0, "\n");
    EXPECT_EQ(read(), "dbusdbusdbusdbusdbusdbusdbusdbus\n") << "an empty first file is not set up yet";
    put(0, "uninitialized\n");
    EXPECT_EQ(read(), "dbusdbusdbusdbusdbusdbusdbusdbus\n") << "nor is one that systemd has yet to fill";
    put(0, "0123456789abcdef0123456789abcdef\n");
    EXPECT_EQ(read(), "0123456789abcdef0123456789abcdef\n");
    // Through the acceptance rule and the digest.
    const device::IdentifierSource source = [this] { return read(); };
    // The same identifier, read from a file or given directly, must yield the same digest.
    EXPECT_EQ(device::compute_machine_id(source), device::machine_id_from_guid("0123456789abcdef0123456789abcdef"));
    put(0, "00000000-0000-0000-0000-000000000000\n");
    EXPECT_EQ(device::compute_machine_id(source), std::nullopt) << "the first usable file decides";
}

TEST(DeviceMachineIdentifierSystem, MatchesTheSystemFile) {
    std::optional<std::string> expected;
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(path);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A file counts only if it opened and holds a character other than white space.
        if (in && text.find_first_not_of(" \t\r\n") != std::string::npos) {
            expected = text;
            break;
        }
    }
    if (!expected) GTEST_SKIP() << "this machine has no machine-id file";
    EXPECT_EQ(os::read_machine_identifier(), *expected);
    const auto id = device::compute_machine_id();
    if (id) {
        // The id is 64 characters long whenever one is produced.
        EXPECT_EQ(id->size(), 64u);
    }
}

}  // namespace
}  // namespace zelk
