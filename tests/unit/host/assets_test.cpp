/*
 * Checks how embedded front-end assets are found and served. A request path becomes a store key
 * through percent decoding and a leading slash. The store resolves keys through a
 * hash-and-displace table, and serve_asset decompresses the matching entry, tries fallback keys
 * and picks a content type from the extension. The default store comes from the extern
 * zelk_embedded_assets, while the corruption and empty-store tests build their own small stores.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <fstream>

#include "platform/framework/asset_protocol.hpp"

extern const zelk::fw::EmbeddedAssetStore& zelk_embedded_assets();

using namespace zelk::fw;

namespace {
// Turns a miss into the marker "<miss>" so that found and missing results compare as plain
// strings.
std::string body_of(const std::optional<AssetResponse>& r) {
    return r ? std::string(r->body.begin(), r->body.end()) : "<miss>";
}
}  // namespace

// Escapes decode to raw bytes, so UTF-8 names come back intact, and hex digits may be either case.
// A cut or non-hex escape is kept literally, a missing leading slash is added, and an empty path
// becomes "/".
TEST(AssetKey, PercentDecodingAndLeadingSlash) {
    EXPECT_EQ(asset_key_from_path("/index.desktop.html"), "/index.desktop.html");
    EXPECT_EQ(asset_key_from_path("index.desktop.html"), "/index.desktop.html");
    EXPECT_EQ(asset_key_from_path("/assets/%E5%BC%80%E5%A7%8B.mp3"), "/assets/开始.mp3");
    EXPECT_EQ(asset_key_from_path("/%40%e6%8f%90"), "/@提");
    EXPECT_EQ(asset_key_from_path("/a%2"), "/a%2");  // a cut escape stays as written
    EXPECT_EQ(asset_key_from_path("/a%zz"), "/a%zz");
    EXPECT_EQ(asset_key_from_path(""), "/");
}

TEST(AssetStore, LookupsAndFallbacks) {
    const EmbeddedAssetStore& store = zelk_embedded_assets();
    // The default store must hold exactly five entries, and each key must find its own entry by
    // address, which shows no two keys share a slot.
    EXPECT_EQ(store.entries.size(), 5u);
    for (const EmbeddedAsset& entry : store.entries) EXPECT_EQ(store.find(entry.key), &entry) << entry.key;
    EXPECT_EQ(store.find("/nope"), nullptr);

    EXPECT_EQ(body_of(serve_asset(store, "/index.desktop.html")), "<!doctype html><title>entry</title>");
    // A path is tried as given, then with ".html" appended, then with "/index.html". "/" misses
    // because the store has no "/index.html" key.
    EXPECT_EQ(body_of(serve_asset(store, "/index.desktop")), "<!doctype html><title>entry</title>");  // ".html"
    EXPECT_EQ(body_of(serve_asset(store, "/sub")), "sub index");                                      // "/index.html"
    EXPECT_EQ(body_of(serve_asset(store, "/")), "<miss>");  // no index.html in the store
    EXPECT_EQ(body_of(serve_asset(store, "/%E5%BC%80%E5%A7%8B%E6%8F%90%E7%A4%BA%E9%9F%B3.mp3")), "sound");
    EXPECT_EQ(serve_asset(store, "/开始提示音.mp3")->content_type, "audio/mpeg");
    EXPECT_EQ(serve_asset(store, "/app.js")->content_type, "text/javascript");
    // The content type follows the key that actually matched, so "/index.desktop" is served as
    // HTML.
    EXPECT_EQ(serve_asset(store, "/index.desktop")->content_type, "text/html");
}

TEST(AssetStore, LogoIsServedByteForByte) {
    // Comparing with the file on disk shows compression in the store round-trips every byte.
    std::ifstream in(ZELK_SOURCE_DIR "/dist-desktop/assets/logo-N8cCEfWP.png", std::ios::binary);
    std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), {});
    auto served = serve_asset(zelk_embedded_assets(), "/logo.png");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, file);
    EXPECT_EQ(served->content_type, "image/png");
}

TEST(AssetStore, CorruptEntryIsAMissAndNothingIsCached) {
    const std::string text = "hello";
    // Compresses "hello" with Brotli at quality 5 and window 22. The copy cut to half its length
    // cannot decode.
    std::vector<std::uint8_t> good(BrotliEncoderMaxCompressedSize(text.size()));
    std::size_t size = good.size();
    ASSERT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size, good.data()));
    good.resize(size);
    std::vector<std::uint8_t> bad = good;
    bad.resize(bad.size() / 2);
    // Two slots, one bucket: the same hash-and-displace form the build writes.
    EmbeddedAsset entries[2] = {{"/a.txt", good}, {"/b.txt", bad}};
    std::uint32_t disp[1] = {0};
    // Searches for a displacement that puts "/a.txt" in slot 0 and "/b.txt" in slot 1, matching
    // their order in entries. A result of 0 means no such displacement was found, and the
    // assertion stops the test.
    for (std::uint32_t d = 1; d < 1000; ++d) {
        if (asset_hash("/a.txt", d) % 2 == 0 && asset_hash("/b.txt", d) % 2 == 1) {
            disp[0] = d;
            break;
        }
    }
    ASSERT_NE(disp[0], 0u);
    EmbeddedAssetStore store{entries, disp, 7, {}};
    EXPECT_EQ(body_of(serve_asset(store, "/a.txt")), "hello");
    // A stream that fails to decompress is reported as a miss, not as an error or a partial body.
    EXPECT_EQ(body_of(serve_asset(store, "/b.txt")), "<miss>");
    // Each request decompresses again into a buffer of its own.
    auto first = serve_asset(store, "/a.txt"), second = serve_asset(store, "/a.txt");
    // Two different data pointers show that no decompressed body is cached or shared between
    // requests.
    EXPECT_NE(first->body.data(), second->body.data());
}

TEST(AssetStore, EmptyStoreFindsNothing) {
    // A value-initialised store has no entries and no buckets; find must still return null and
    // serve_asset an empty optional.
    EmbeddedAssetStore store{};
    EXPECT_EQ(store.find("/index.desktop.html"), nullptr);
    EXPECT_FALSE(serve_asset(store, "/index.desktop.html"));
}
