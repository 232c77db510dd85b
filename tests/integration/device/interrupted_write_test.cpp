/*
 * Checks that storing the device token survives a writer killed in mid-write. Each round forks a
 * child that writes ever higher numbered tokens until it gets SIGKILL after a random 0 to 3 ms.
 * The parent then checks that device.json parses, re-serialises to the same bytes, and holds
 * either the last token already seen or one this child wrote. Both processes share one fixed
 * in-memory key, so no keyring is needed.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "device/device_token.hpp"
#include "platform/os/linux/device_linux.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zelk::device {
namespace {

namespace fs = std::filesystem;

TokenProtection test_key() {
    os::posix::BlobKey key{};
    key.fill(0x5A);
    return {[key](std::span<const std::uint8_t> d) { return os::posix::seal_blob(key, d); },
            [key](std::span<const std::uint8_t> b) { return os::posix::open_blob(key, b); }};
}

std::string token(int n) {
    // Adding 100000 gives six digits for any n below 900000, which the read-back takes at a fixed
    // offset.
    return std::string(kDeviceTokenPrefix) + "writer-" + std::to_string(100000 + n) + ".tail-part-xyz";
}

// A writer process is killed at random points while it stores token after
// token; whatever it was doing, device.json must hold one whole earlier
// write, never a mix or a torn file.
TEST(DeviceInterruptedWrite, KilledWriterNeverLeavesAHalfWrittenFile) {
    const zelk::test::TempDir tmp("zelk-kill");
    const fs::path& dir = tmp.path;
    const fs::path file = dir / "app.zelk.chat" / "device.json";
    const TokenProtection key = test_key();
    ASSERT_TRUE(write_device_token(file, token(0), key));

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay_us(0, 3000);
    int previous_max = 0;
    constexpr int kRounds = 150;
    for (int round = 0; round < kRounds; ++round) {
        const int start = previous_max + 1;
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Ends the child after 10 s, since its loop has no exit of its own.
            alarm(10);  // never outlive the test
            for (int n = start;; ++n) write_device_token(file, token(n), key);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);

        const std::string text = zelk::test::read_file(file);
        const auto state = deserialize_device_state(text);
        ASSERT_TRUE(state) << "round " << round << ": unreadable device.json: " << text;
        ASSERT_EQ(serialize_device_state(*state), text);
        const auto stored = read_device_token(file, key);
        ASSERT_TRUE(stored) << "round " << round;
        // "writer-" is 7 characters, so the next 6 are the number: token(42) holds
        // "writer-100042", which gives back 42.
        const int n = std::stoi(stored->substr(kDeviceTokenPrefix.size() + 7, 6)) - 100000;
        // previous_max means this child finished no write; anything from start upward is this
        // child's.
        ASSERT_TRUE(n == previous_max || n >= start) << "round " << round << ": an old token came back";
        previous_max = std::max(previous_max, n);
    }
    // The interrupted write's leftover is harmless: the next write goes through.
    ASSERT_TRUE(write_device_token(file, token(1), key));
    EXPECT_EQ(read_device_token(file, key), token(1));
}

}  // namespace
}  // namespace zelk::device
