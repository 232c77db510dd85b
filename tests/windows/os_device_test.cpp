// The OS layer's device identity against the real system: the machine GUID
// through reg, and DPAPI.
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <thread>

#include "device/machine_id.hpp"
#include "platform/os/os.hpp"

#include "os_test_support.hpp"
#include "win_test_support.hpp"

namespace zelk::os {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using test::registry_string;
using test::ScratchDir;

// RRF_SUBKEY_WOW6464KEY reads the 64-bit view of the registry whatever the test binary's bitness,
// so the expected value is the GUID itself and not a redirected copy.
TEST(WindowsReg, MachineGuidThroughRegMatchesTheRegistry) {
    const auto expected = registry_string(HKEY_LOCAL_MACHINE, kCryptographyKey, L"MachineGuid", RRF_SUBKEY_WOW6464KEY);
    ASSERT_TRUE(expected) << "the prefix has no MachineGuid";
    const auto text = read_machine_identifier();
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, utf16_to_utf8(*expected));

    // End to end: the command's computation gives the digest of that GUID.
    const auto id = device::compute_machine_id();
    // compute_machine_id takes the same GUID as its input; comparing it with machine_id_from_guid
    // of the value read here ties the whole chain to the registry.
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, device::machine_id_from_guid(utf16_to_utf8(*expected)));
    EXPECT_EQ(id->size(), 64u);

    // The command: reg runs on a pool thread and the answer is cached.
    device::MachineIdCache cache;
    // spawn starts each task on a real thread and keeps it in pool, so the loop can join every
    // thread before it reads the answer the resolver wrote.
    std::vector<std::thread> pool;
    const auto spawn = [&](std::function<void()> work) { pool.emplace_back(std::move(work)); };
    std::vector<fw::Json> answers;
    // Two rounds on one cache: the first fills it and the second must come back with the same
    // value, so both answers are compared with *id below.
    for (int i = 0; i < 2; ++i) {
        fw::Json answer;
        // The resolver writes answer by reference from the worker thread; answer is read only
        // after the joins below.
        device::run_machine_id(spawn, cache, read_machine_identifier, fw::Resolver([&answer](bool ok, fw::Json value) {
                                   EXPECT_TRUE(ok);
                                   answer = std::move(value);
                               }));
        for (auto& t : pool) t.join();
        // Clearing matters: a second join on an already joined std::thread throws, so the second
        // round must not see the first round's threads.
        pool.clear();
        answers.push_back(answer);
    }
    EXPECT_EQ(answers[0], fw::Json(*id));
    EXPECT_EQ(answers[1], fw::Json(*id));
}

// The key is one the tests never create; run_and_wait still succeeds because reg started, and the
// failure shows only in exit_code.
TEST(WindowsReg, MissingValueIsANonZeroExit) {
    auto run = run_and_wait("reg", {"query", "HKCU\\Software\\ZelkChatTestNoSuchKey", "/v", "Nothing"},
                            {.capture_output = true, .no_window = true});
    ASSERT_TRUE(run) << run.error();
    EXPECT_NE(run->exit_code, 0);
}

TEST(WindowsProtection, DpapiRoundTripAndTamper) {
    const std::string secret = "zc_0123456789.abcdef";
    const std::span data(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size());
    const ProtectionOwner owner{"app.zelk.chat", "ZelkChat"};
    auto blob = protect_for_user(data, owner);
    ASSERT_TRUE(blob) << blob.error();
    // The plaintext must not appear anywhere in the protected bytes.
    EXPECT_EQ(std::string(blob->begin(), blob->end()).find(secret), std::string::npos);
    auto plain = unprotect_for_user(*blob, owner);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(std::string(plain->begin(), plain->end()), secret);

    auto changed = *blob;
    // XOR with 0x5A flips four bits of the middle byte; unprotecting must then fail instead of
    // returning altered text.
    changed[changed.size() / 2] ^= 0x5A;
    EXPECT_FALSE(unprotect_for_user(changed, owner));
    // Three bytes are too short to be a protected blob at all, and must fail the same way.
    EXPECT_FALSE(unprotect_for_user(std::vector<std::uint8_t>{1, 2, 3}, owner));
}

}  // namespace
}  // namespace zelk::os
