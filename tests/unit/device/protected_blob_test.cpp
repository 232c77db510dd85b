/*
 * Tests seal_blob and open_blob, which encrypt bytes under a BlobKey into a version byte, the
 * nonce, the ciphertext and a tag, and then reverse that. The tests check the layout and the round
 * trip, including empty data. They check that sealing without a given nonce picks a new one each
 * time. They also check that opening refuses any flipped byte, another key, and a blob cut short
 * or made longer.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/os/linux/device_linux.hpp"

namespace zelk::os::posix {
namespace {

// Fills the key with seed * 31 + i (mod 256), so seeds 1 and 2 give two different, repeatable
// keys.
BlobKey key_of(std::uint8_t seed) {
    BlobKey key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(seed * 31 + i);
    return key;
}

// Views the string's own bytes without copying, so the string must outlive the span.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(DeviceProtectedBlob, LayoutAndRoundTrip) {
    const BlobKey key = key_of(1);
    BlobNonce nonce;
    // A fixed nonce lets the layout check find it right after the version byte.
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = std::uint8_t(0xA0 + i);
    for (const std::string& data : {std::string(), std::string("x"), std::string(200, 'q')}) {
        auto blob = seal_blob(key, nonce, bytes(data));
        ASSERT_TRUE(blob) << blob.error();
        // Empty data gives the smallest blob, 1 + kNonceSize + kTagSize bytes; each data byte adds
        // exactly one.
        ASSERT_EQ(blob->size(), 1 + kNonceSize + data.size() + kTagSize);
        EXPECT_EQ((*blob)[0], kBlobVersion);
        EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), blob->begin() + 1));
        if (!data.empty()) {
            EXPECT_FALSE(std::equal(data.begin(), data.end(), blob->begin() + 1 + kNonceSize)) << "not encrypted";
        }
        auto back = open_blob(key, *blob);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(std::string(back->begin(), back->end()), data);
    }
}

TEST(DeviceProtectedBlob, FreshNonceEachTime) {
    // Without a nonce argument, seal_blob draws its own, so equal key and data still give
    // different blobs that both open.
    auto a = seal_blob(key_of(1), bytes("same data"));
    auto b = seal_blob(key_of(1), bytes("same data"));
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(open_blob(key_of(1), *a) && open_blob(key_of(1), *b));
}

TEST(DeviceProtectedBlob, RefusesEveryChange) {
    // The smallest blob (an empty text: version, nonce and tag only) as well.
    for (const char* data : {"", "a device token"}) {
        const auto sealed = seal_blob(key_of(1), bytes(data)).value();
        for (std::size_t i = 0; i < sealed.size(); ++i) {
            auto changed = sealed;
            // Flipping the top bit of every byte in turn, version and nonce included, must make
            // opening fail.
            changed[i] ^= 0x80;
            EXPECT_FALSE(open_blob(key_of(1), changed)) << "byte " << i << " of a blob of " << sealed.size();
        }
    }
    const auto blob = seal_blob(key_of(1), bytes("a device token")).value();
    EXPECT_FALSE(open_blob(key_of(2), blob)) << "another key";
    // The lengths are empty, one byte, one short of the smallest valid blob, and one byte short of
    // this blob.
    for (std::size_t n : {std::size_t(0), std::size_t(1), 1 + kNonceSize + kTagSize - 1, blob.size() - 1})
        EXPECT_FALSE(open_blob(key_of(1), std::span(blob).first(n))) << "cut to " << n;
    auto longer = blob;
    longer.push_back(0);
    EXPECT_FALSE(open_blob(key_of(1), longer));
}

}  // namespace
}  // namespace zelk::os::posix
