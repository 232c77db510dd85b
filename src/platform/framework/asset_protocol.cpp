/*
 * Turns a request path into an embedded asset's bytes and content type. The path is
 * percent-decoded and given a leading "/" to form a key, and serve_asset tries that key and three
 * fallbacks against the store. The first candidate that exists and decompresses from Brotli is
 * returned. Its content type comes from the extension of the candidate that matched, not of the
 * request. The anonymous-namespace helpers serve only the key and extension steps.
 */
#include "platform/framework/asset_protocol.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace zelk::fw {

namespace {

// Value of one hex digit in either case, or -1 so the caller keeps the '%' as a literal character.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only `text` is lowercased (ASCII), so every suffix must be written in lower case; "x.PNG"
// matches ".png".
bool ends_with_ci(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        char c = text[text.size() - suffix.size() + i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

}  // namespace

std::string asset_key_from_path(std::string_view raw_path) {
    std::string key;
    key.reserve(raw_path.size() + 1);
    for (std::size_t i = 0; i < raw_path.size(); ++i) {
        // A '%' needs two more characters that are both hex digits; "%4" at the end or "%zz" falls
        // through and is copied as is, while "%20" becomes a space.
        if (raw_path[i] == '%' && i + 2 < raw_path.size()) {
            int hi = hex_value(raw_path[i + 1]);
            int lo = hex_value(raw_path[i + 2]);
            if (hi >= 0 && lo >= 0) {
                key += char(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        key += raw_path[i];
    }
    // An empty path becomes "/" and "a.js" becomes "/a.js", matching store keys, which start with
    // "/".
    if (key.empty() || key.front() != '/') key.insert(key.begin(), '/');
    return key;
}

std::string_view content_type_for(std::string_view key) {
    // The first matching extension wins, but none of these is a suffix of another with its dot, so
    // the order does not change the result.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types{{
        {".html", "text/html"},
        {".htm", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".mp3", "audio/mpeg"},
        {".json", "application/json"},
        {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".webp", "image/webp"},
        {".woff2", "font/woff2"},
        {".wasm", "application/wasm"},
        {".txt", "text/plain"},
    }};
    for (const auto& [ext, type] : types)
        if (ends_with_ci(key, ext)) return type;
    return "application/octet-stream";
}

std::optional<std::vector<std::uint8_t>> decompress_asset(const EmbeddedAsset& asset) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::vector<std::uint8_t> out;
    std::size_t available_in = asset.brotli.size();
    const std::uint8_t* next_in = asset.brotli.data();
    std::array<std::uint8_t, 65536> chunk;
    BrotliDecoderResult result;
    // The decoder advances next_in and shrinks available_in as it consumes; each round fills up to
    // 64 KiB of `chunk`, appends it, and repeats only while the decoder reports the chunk filled
    // up.
    do {
        std::size_t available_out = chunk.size();
        std::uint8_t* next_out = chunk.data();
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.insert(out.end(), chunk.data(), next_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(state);
    // Input that ends early (the decoder still wants more) or bytes left over after the stream's
    // end both count as corrupt.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
    return out;
}

std::optional<AssetResponse> serve_asset(const EmbeddedAssetStore& store, std::string_view raw_path) {
    const std::string key = asset_key_from_path(raw_path);
    // For "/docs" the order is "/docs", "/docs.html", "/docs/index.html", then "/index.html"
    // whatever the path; for "/" the third is "//index.html", so the last candidate serves it.
    const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
    for (const std::string& candidate : candidates) {
        const EmbeddedAsset* asset = store.find(candidate);
        if (!asset) continue;
        auto body = decompress_asset(*asset);
        // A corrupt entry is skipped like a missing one, so a later candidate can still answer.
        if (!body) continue;
        return AssetResponse{std::move(*body), std::string(content_type_for(candidate))};
    }
    return std::nullopt;
}

}  // namespace zelk::fw
