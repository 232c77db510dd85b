/*
 * Tests reading and writing the device token file, a compact JSON object whose device member holds
 * the protected token in Base64. Protection is injected as a seal and an open function. The tests
 * use a fixed-key blob seal, a copy that keeps bytes as they are, and one that always fails. Reads
 * must never change the file and give nullopt for anything malformed. Writes go through a
 * temporary file beside the target and must leave the old file alone on failure.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "device/device_token.hpp"
#include "platform/os/linux/device_linux.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zelk::device {
namespace {

namespace fs = std::filesystem;

// Protection with a fixed key, in the blob format of the Linux layer.
TokenProtection keyed(std::uint8_t seed) {
    os::posix::BlobKey key;
    // Key bytes run seed, seed+1 and so on, so two seeds give different keys and a test can open a
    // blob with the wrong key.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(seed + i);
    return {[key](std::span<const std::uint8_t> d) { return os::posix::seal_blob(key, d); },
            [key](std::span<const std::uint8_t> b) { return os::posix::open_blob(key, b); }};
}

// Protection that stores the bytes as they are.
TokenProtection plain() {
    const auto copy = [](std::span<const std::uint8_t> d) {
        return zelk::Result<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(d.begin(), d.end()));
    };
    // The same copy serves both to seal and to open.
    return {copy, copy};
}

TokenProtection failing() {
    const auto fail = [](std::span<const std::uint8_t>) {
        return zelk::Result<std::vector<std::uint8_t>>(std::unexpected(std::string("locked")));
    };
    return {fail, fail};
}

// Builds the prefix, twelve copies of c, a dot and a fixed tail; the tests treat this shape as
// valid and the same with .x appended as invalid.
std::string good_token(char c = 'a') { return std::string(kDeviceTokenPrefix) + std::string(12, c) + ".abcdefghij-_"; }

std::string b64(std::string_view s) {
    return base64_encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

class DeviceStore : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own temporary root, and the app folder is made up front so that put
        // can write there.
        file_ = dir_ / "app.zelk.chat" / "device.json";
        fs::create_directories(file_.parent_path());
    }
    void put(std::string_view text) { zelk::test::write_file(file_, text); }
    std::string contents() const { return zelk::test::read_file(file_); }

    zelk::test::TempDir tmp_{"zelk-device"};
    fs::path dir_ = tmp_.path, file_;
};

TEST_F(DeviceStore, ReadsOnlyWellFormedStates) {
    const TokenProtection p = keyed(1);
    const std::string tok = good_token();
    // Only a JSON object with exactly one top-level device text is read. A clear token that
    // validates is accepted after trimming white space, including escaped newline, tab and U+3000.
    // Any other value must be Base64 of a blob that opens.
    const struct {
        const char* name;
        std::string text;
        std::optional<std::string> expected;
    } cases[] = {
        {"not UTF-8", "{\"device\":\"" + tok + "\xFF\"}", std::nullopt},
        {"a number", "5", std::nullopt},
        {"a text", "\"" + tok + "\"", std::nullopt},
        {"an empty object", "{}", std::nullopt},
        {"device not a text", "{\"device\":5}", std::nullopt},
        {"device null", "{\"device\":null}", std::nullopt},
        {"an array", "[{\"device\":\"" + tok + "\"}]", std::nullopt},
        {"duplicate device", "{\"device\":\"" + tok + "\",\"device\":\"" + tok + "\"}", std::nullopt},
        {"trailing garbage", "{\"device\":\"" + tok + "\"}x", std::nullopt},
        {"two documents", "{\"device\":\"" + tok + "\"}{}", std::nullopt},
        {"empty file", "", std::nullopt},
        {"extra members", "{\"a\":1,\"device\":\"" + tok + "\",\"b\":[true,{}]}", tok},
        {"nested device members are no duplicates", "{\"x\":{\"device\":\"y\"},\"device\":\"" + tok + "\"}", tok},
        {"white space around the document", " \n{ \"device\" : \"" + tok + "\" }\n", tok},
        {"legacy clear token, trimmed", "{\"device\":\"\\n  " + tok + "\\u3000\\t\"}", tok},
        {"invalid clear token", "{\"device\":\"" + tok + ".x\"}", std::nullopt},
        {"not Base64", "{\"device\":\"@@@@\"}", std::nullopt},
        {"Base64 of a clear token is no blob", "{\"device\":\"" + b64(tok) + "\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        put(c.text);
        EXPECT_EQ(read_device_token(file_, p), c.expected) << c.name;
        // Each case also checks that reading leaves the file's bytes as they were, legacy clear
        // form included.
        EXPECT_EQ(contents(), c.text) << c.name << ": reading changed the file";
    }
}

TEST_F(DeviceStore, MissingFileOrFolderGivesNull) {
    EXPECT_EQ(read_device_token(dir_ / "nothing" / "device.json", keyed(1)), std::nullopt);
    // With no path at all, reading gives nullopt and writing fails.
    EXPECT_EQ(read_device_token(std::nullopt, keyed(1)), std::nullopt);
    EXPECT_FALSE(write_device_token(std::nullopt, good_token(), keyed(1)));
}

TEST_F(DeviceStore, WritesTheCompactProtectedFormAndReadsItBack) {
    const TokenProtection p = keyed(1);
    const std::string tok = good_token();
    // White space around the token is trimmed before it is sealed.
    ASSERT_TRUE(write_device_token(file_, " \r\n" + tok + "\n\t ", p));
    const std::string text = contents();
    EXPECT_EQ(text.find(tok), std::string::npos) << "token stored in the clear";
    EXPECT_EQ(text.find_first_of(" \n\r\t"), std::string::npos) << "not compact: " << text;
    const auto state = deserialize_device_state(text);
    ASSERT_TRUE(state);
    // The written file is exactly one member with no spaces, and serializing the parsed state
    // gives the same bytes.
    EXPECT_EQ(text, "{\"device\":\"" + state->device + "\"}");
    EXPECT_EQ(serialize_device_state(*state), text);
    EXPECT_EQ(read_device_token(file_, p), tok);
    // A successful write leaves no temporary file behind.
    EXPECT_FALSE(fs::exists(device_json_temp_path(file_)));
}

TEST_F(DeviceStore, LegacyClearFileIsReplacedAtTheNextWrite) {
    const TokenProtection p = keyed(1);
    put("{\"device\":\"" + good_token('a') + "\",\"other\":true}");
    EXPECT_EQ(read_device_token(file_, p), good_token('a'));
    ASSERT_TRUE(write_device_token(file_, good_token('b'), p));
    const std::string text = contents();
    // Rewriting drops the other members and the clear token.
    EXPECT_EQ(text.find("other"), std::string::npos);
    EXPECT_EQ(text.find(good_token('b')), std::string::npos);
    EXPECT_EQ(read_device_token(file_, p), good_token('b'));
}

TEST_F(DeviceStore, BlobsThatDoNotUnprotectGiveNullAndStayUnchanged) {
    ASSERT_TRUE(write_device_token(file_, good_token(), keyed(1)));
    const std::string written = contents();

    EXPECT_EQ(read_device_token(file_, keyed(2)), std::nullopt) << "a blob from another key";
    EXPECT_EQ(read_device_token(file_, failing()), std::nullopt) << "protection unavailable";
    EXPECT_EQ(contents(), written);

    auto state = deserialize_device_state(written);
    auto blob = base64_decode(state->device);
    ASSERT_TRUE(blob);
    // Flipping the low bit at every seventh byte of the sealed blob must make the read fail and
    // leave the file unchanged.
    for (std::size_t i = 0; i < blob->size(); i += 7) {
        auto tampered = *blob;
        tampered[i] ^= 0x01;
        const std::string text = serialize_device_state({base64_encode(tampered)});
        put(text);
        EXPECT_EQ(read_device_token(file_, keyed(1)), std::nullopt) << "byte " << i;
        EXPECT_EQ(contents(), text);
    }
}

TEST_F(DeviceStore, UnprotectedValuesMustBeValidTokens) {
    const TokenProtection p = plain();
    const struct {
        std::string stored;
        std::optional<std::string> expected;
    } cases[] = {
        {"  " + good_token() + "\n", good_token()},
        {good_token() + "\xFF", std::nullopt},
        {"no token at all", std::nullopt},
    };
    // With the plain copy, the opened bytes are read as a clear token: trimmed if valid, refused
    // if they hold invalid bytes or no token.
    for (const auto& c : cases) {
        put(serialize_device_state({b64(c.stored)}));
        EXPECT_EQ(read_device_token(file_, p), c.expected) << c.stored;
    }
}

TEST_F(DeviceStore, RefusedWritesLeaveTheFileAlone) {
    const TokenProtection p = keyed(1);
    ASSERT_TRUE(write_device_token(file_, good_token('a'), p));
    const std::string before = contents();

    EXPECT_FALSE(write_device_token(file_, good_token('b') + ".x", p)) << "invalid token";
    EXPECT_FALSE(write_device_token(file_, good_token('b'), failing())) << "protection fails";
    // A refused token or failed protection stops before the file or any temporary file is touched.
    EXPECT_EQ(contents(), before);
    EXPECT_FALSE(fs::exists(device_json_temp_path(file_)));

    // The temporary file cannot be written: a folder stands in its place.
    fs::create_directory(device_json_temp_path(file_));
    EXPECT_FALSE(write_device_token(file_, good_token('b'), p));
    EXPECT_EQ(contents(), before);
    fs::remove(device_json_temp_path(file_));

    // A stale temporary file from an earlier failure is truncated and moved.
    std::ofstream(device_json_temp_path(file_)) << std::string(4096, 'x');
    // The stale 4096 bytes are longer than the new content, so the write must truncate the
    // temporary file for the result to read back.
    ASSERT_TRUE(write_device_token(file_, good_token('c'), p));
    EXPECT_EQ(read_device_token(file_, p), good_token('c'));
}

TEST_F(DeviceStore, MoveFailureLeavesTheOldFile) {
    // device.json is a non-empty folder: the move over it fails.
    fs::create_directories(file_ / "keep");
    EXPECT_FALSE(write_device_token(file_, good_token(), keyed(1)));
    EXPECT_TRUE(fs::is_directory(file_ / "keep"));
}

TEST_F(DeviceStore, CreatesTheMissingFolder) {
    const fs::path deep = dir_ / "a" / "b" / "device.json";
    // Two levels of missing folders are created before the write.
    ASSERT_TRUE(write_device_token(deep, good_token(), keyed(1)));
    EXPECT_EQ(read_device_token(deep, keyed(1)), good_token());
}

TEST(DeviceStorePaths, TemporaryFileName) {
    // The temporary name appends .tmp to the full file name in the same folder, so the final move
    // stays within that folder.
    EXPECT_EQ(device_json_temp_path("/x/app.zelk.chat/device.json"), fs::path("/x/app.zelk.chat/device.json.tmp"));
}

TEST(DeviceBase64, StrictRoundTrip) {
    const std::string samples[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xFF\x10", 3)};
    // Padded standard alphabet: each three input bytes give four characters, and one or two
    // leftover bytes end with == or =.
    const char* encoded[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy", "AP8Q"};
    for (std::size_t i = 0; i < std::size(samples); ++i) {
        EXPECT_EQ(b64(samples[i]), encoded[i]);
        auto back = base64_decode(encoded[i]);
        ASSERT_TRUE(back) << encoded[i];
        EXPECT_EQ(std::string(back->begin(), back->end()), samples[i]);
    }
    // Decoding refuses missing or extra padding, nonzero unused bits (Zh==, Zm9=), white space,
    // the URL-safe alphabet, padding at the start and data after padding.
    for (const char* bad :
         {"Zg", "Zg=", "Zg===", "Z===", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "Zm-_", "=Zm9", "Zg==Zm9v"})
        EXPECT_FALSE(base64_decode(bad)) << bad;
}

}  // namespace
}  // namespace zelk::device
