// The compiled-in application context that start-up hands to the framework:
// identity, windows, the embedded asset store, the default window icon and the
// page permissions. config/ fills it with the product's values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::fw {

// An owned RGBA image: four bytes a pixel, straight alpha, rows top to bottom.
struct Image {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Image&) const = default;
};

// An image that refers to constant bytes.
struct ImageRef {
    std::span<const std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Image to_owned() const { return Image{{rgba.begin(), rgba.end()}, width, height}; }
};

struct WindowSettings {
    std::string label;
    std::string url;  // relative to the application's origin
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    bool center = false;
    bool decorations = true;
    bool transparent = false;
    bool resizable = true;
    bool visible = true;
    bool focus = true;
};

// ---- embedded assets -----------------------------------------------------------

struct EmbeddedAsset {
    std::string_view key;  // URL path with a leading "/", UTF-8
    std::span<const std::uint8_t> brotli;
};

// A read-only table built at build time: a perfect hash over the keys with a
// displacement list, so a look-up is one hash and no allocation.
struct EmbeddedAssetStore {
    std::span<const EmbeddedAsset> entries;       // slot order
    std::span<const std::uint32_t> displacement;  // one per bucket
    std::uint32_t hash_key = 0;
    std::span<const std::string_view> global_script_hashes;

    const EmbeddedAsset* find(std::string_view key) const;
};

// FNV-1a over the bytes, seeded; the build tool uses the same function.
std::uint32_t asset_hash(std::string_view key, std::uint32_t seed);

// ---- page permissions ------------------------------------------------------------

struct Grant {
    bool local_only = true;  // execution context: local content only
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
};

struct PermissionTable {
    std::map<std::string, std::vector<Grant>, std::less<>> allowed;  // "plugin:area|op"
    std::map<std::string, std::vector<Grant>, std::less<>> denied;
    bool app_commands_need_grant = false;
};

// ---- the context ---------------------------------------------------------------------

struct ApplicationContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowSettings> windows;
    EmbeddedAssetStore assets;
    std::optional<ImageRef> default_window_icon;
    PermissionTable permissions;
};

}  // namespace zelk::fw
