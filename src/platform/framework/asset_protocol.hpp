// The asset protocol's logic, apart from the web engine: request path to key,
// look-up with the fallbacks, Brotli decompression, content type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/framework/context.hpp"

namespace zelk::fw {

struct AssetResponse {
    std::vector<std::uint8_t> body;
    std::string content_type;
};

// Percent-decodes the request path and gives it a leading "/".
std::string asset_key_from_path(std::string_view raw_path);

// The content type served for a key, by its extension.
std::string_view content_type_for(std::string_view key);

// Decompresses one entry into a new buffer; nullopt when the data is corrupt.
std::optional<std::vector<std::uint8_t>> decompress_asset(const EmbeddedAsset& asset);

// Finds and decompresses the asset for a request path, trying the path as
// given, with ".html", with "/index.html" and last "index.html". A corrupt
// entry counts as absent. Nothing is cached. Any thread.
std::optional<AssetResponse> serve_asset(const EmbeddedAssetStore& store, std::string_view raw_path);

}  // namespace zelk::fw
