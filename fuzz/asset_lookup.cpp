// The asset protocol's request-path decoding and look-up, on the embedded
// distribution folder, and Brotli decoding of arbitrary entry data. Rules:
// every key starts with "/"; a fully percent-encoded key decodes to itself;
// whatever is served is exactly one stored entry's content; corrupt data is a
// miss, never a crash.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/framework/asset_protocol.hpp"

extern const zelk::fw::EmbeddedAssetStore& zelk_embedded_assets();

using namespace zelk::fw;

namespace {

std::string percent_encode_all(std::string_view key) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : key) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const EmbeddedAssetStore& store = zelk_embedded_assets();

    const std::string key = asset_key_from_path(text);
    FUZZ_CHECK(!key.empty() && key.front() == '/');
    if (text.starts_with('/')) FUZZ_CHECK(asset_key_from_path(percent_encode_all(text)) == text);
    (void)content_type_for(key);

    if (const auto served = serve_asset(store, text)) {
        bool from_store = false;
        for (const auto& entry : store.entries) {
            const auto body = decompress_asset(entry);
            from_store = from_store || (body && *body == served->body);
        }
        FUZZ_CHECK(from_store);
        FUZZ_CHECK(!served->content_type.empty());
    }

    // The input as the compressed data of a one-entry store.
    static const std::uint32_t kDisplacement[] = {0};
    const EmbeddedAsset entry{"/x.bin", std::span(data, size)};
    const EmbeddedAssetStore one{std::span(&entry, 1), kDisplacement, 7, {}};
    const auto direct = decompress_asset(entry);
    const auto via_store = serve_asset(one, "/x.bin");
    FUZZ_CHECK(direct.has_value() == via_store.has_value());
    if (direct) FUZZ_CHECK(via_store->body == *direct);
    return 0;
}
