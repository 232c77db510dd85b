/*
 * Checks the application configuration: the context built from the embedded assets, the built-in
 * window icon, the icon file on disk, and the page permission table. The context test fixes the
 * name, version and the geometry and style of the single main window. The permission tests show
 * that an operation is granted only when it is listed, the caller is local, and the caller's
 * window label matches.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "config/app_config.hpp"
#include "platform/framework/permissions.hpp"

extern const zelk::fw::EmbeddedAssetStore& zelk_embedded_assets();

using namespace zelk;

namespace {
// Reads a whole file as bytes; a file that cannot be opened yields an empty vector, which the size
// assertions below catch.
std::vector<std::uint8_t> read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
// Reads a little-endian 32-bit value. The top byte is widened before its shift so that a value of
// 128 or more does not overflow int.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
}
}  // namespace

TEST(Config, ContextValues) {
    const fw::ApplicationContext ctx = config::generate_context(zelk_embedded_assets());
    EXPECT_EQ(ctx.product_name, "ZelkChat");
    EXPECT_EQ(ctx.version, "2.0.10");
    // Only the identifier's length is fixed here, not its content.
    EXPECT_EQ(ctx.identifier.size(), 13u);
    EXPECT_EQ(config::package_identity().version, (config::SemVer{2, 0, 10}));
    EXPECT_EQ(config::package_identity().description, "ZelkChat Windows desktop client");
    ASSERT_EQ(ctx.windows.size(), 1u);
    const fw::WindowSettings& w = ctx.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.desktop.html");
    EXPECT_EQ(w.title, "ZelkChat");
    EXPECT_EQ(w.width, 1180);
    EXPECT_EQ(w.height, 760);
    EXPECT_EQ(w.min_width, 900);
    EXPECT_EQ(w.min_height, 620);
    EXPECT_TRUE(w.center);
    EXPECT_FALSE(w.decorations);
    EXPECT_TRUE(w.transparent);
    EXPECT_TRUE(w.resizable);
    // Equal data pointers show the context holds the store's own entry storage.
    EXPECT_EQ(ctx.assets.entries.data(), zelk_embedded_assets().entries.data());  // moved in, not copied
}

TEST(Config, DefaultWindowIcon) {
    const fw::ImageRef icon = config::default_window_icon();
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    // 32 by 32 pixels at four bytes each gives 4096 bytes.
    ASSERT_EQ(icon.rgba.size(), 4096u);
    EXPECT_EQ(icon.rgba[0] | icon.rgba[1] | icon.rgba[2] | icon.rgba[3], 0);  // top-left fully transparent
    std::set<int> alphas;
    // Alpha is every fourth byte starting at index 3. The icon needs both fully transparent and
    // fully opaque pixels, plus at least two levels in between.
    for (std::size_t i = 3; i < icon.rgba.size(); i += 4) alphas.insert(icon.rgba[i]);
    EXPECT_TRUE(alphas.count(0) && alphas.count(255));
    EXPECT_GE(alphas.size(), 4u) << "edges should be soft";
    // The context refers to the constant bytes rather than copying them.
    EXPECT_EQ(config::generate_context(zelk_embedded_assets()).default_window_icon->rgba.data(), icon.rgba.data());
}

TEST(Config, ApplicationIconFile) {
    // An ICO file starts with a 6-byte header, the type at byte 2 and the image count at byte 4,
    // followed by one 16-byte directory entry per image.
    const auto ico = read(ZELK_SOURCE_DIR "/config/icons/icon.ico");
    const auto logo = read(ZELK_SOURCE_DIR "/dist-desktop/assets/logo-N8cCEfWP.png");
    // The header plus six directory entries must fit before any entry is read.
    ASSERT_GE(ico.size(), 6u + 6 * 16);
    EXPECT_EQ(ico[2] | ico[3] << 8, 1);  // an icon
    ASSERT_EQ(ico[4] | ico[5] << 8, 6);
    const int sizes[] = {32, 16, 24, 48, 64, 256};
    for (int i = 0; i < 6; ++i) {
        const std::size_t e = 6 + 16 * i;
        // A width byte of 0 stands for 256 in the ICO format.
        EXPECT_EQ(ico[e] == 0 ? 256 : ico[e], sizes[i]);
        EXPECT_EQ(ico[e + 2], 0);                     // colour count
        EXPECT_EQ(ico[e + 4] | ico[e + 5] << 8, 1);   // planes
        EXPECT_EQ(ico[e + 6] | ico[e + 7] << 8, 32);  // bits per pixel
        // Bytes 8 to 11 of an entry give the image data's size and bytes 12 to 15 its offset; each
        // image must lie inside the file.
        const std::uint32_t size = le32(ico, e + 8), offset = le32(ico, e + 12);
        ASSERT_LE(offset + size, ico.size());
        // Bytes 1 to 3 of a PNG signature spell "PNG", so every image is stored as PNG.
        EXPECT_EQ(std::string(ico.begin() + offset + 1, ico.begin() + offset + 4), "PNG");
        if (sizes[i] == 256) {
            // The 256-pixel image must be the logo file byte for byte.
            EXPECT_EQ(std::vector<std::uint8_t>(ico.begin() + offset, ico.begin() + offset + size), logo);
        }
    }
}

TEST(Permissions, TheGrantedTable) {
    const fw::PermissionTable table = config::page_permissions();
    // The table grants 113 entries, denies none, and lets application commands through without a
    // grant. 66 operations are refused.
    EXPECT_EQ(table.allowed.size(), 113u);
    EXPECT_TRUE(table.denied.empty());
    EXPECT_FALSE(table.app_commands_need_grant);
    std::set<std::string_view> refused(config::refused_operations().begin(), config::refused_operations().end());
    EXPECT_EQ(refused.size(), 66u);
    // The third field marks a local caller; false is treated as remote, as the failure messages
    // below show.
    const fw::Caller main{"main", "main", true};
    // Every granted operation is allowed for the local main window, is absent from the refused
    // list, and is refused to a remote caller and to another window.
    for (std::string_view op : config::granted_operations()) {
        EXPECT_TRUE(fw::operation_permitted(table, op, main)) << op;
        EXPECT_FALSE(refused.count(op)) << op;
        EXPECT_FALSE(fw::operation_permitted(table, op, {"main", "main", false})) << "remote: " << op;
        EXPECT_FALSE(fw::operation_permitted(table, op, {"settings", "settings", true})) << "other window: " << op;
    }
    for (std::string_view op : refused) EXPECT_FALSE(fw::operation_permitted(table, op, main)) << op;
    // Names are compared exactly.
    EXPECT_FALSE(fw::operation_permitted(table, "plugin:window|Minimize", main));
    EXPECT_FALSE(fw::operation_permitted(table, "plugin:window|minimize ", main));
    // Application commands: any local caller, never a remote one.
    EXPECT_TRUE(fw::command_permitted(table, "machine_id", {"settings", "settings", true}));
    EXPECT_FALSE(fw::command_permitted(table, "machine_id", {"main", "main", false}));
}

TEST(Permissions, LabelPatterns) {
    // A pattern must match the whole label; "*" matches any run and "?" exactly one character, so
    // "m?in" cannot match "mn".
    EXPECT_TRUE(fw::label_matches("main", "main"));
    EXPECT_FALSE(fw::label_matches("main", "main2"));
    EXPECT_FALSE(fw::label_matches("main", ""));
    EXPECT_TRUE(fw::label_matches("ma*", "main"));
    EXPECT_TRUE(fw::label_matches("*", "x"));
    EXPECT_TRUE(fw::label_matches("m?in", "main"));
    EXPECT_FALSE(fw::label_matches("m?in", "mn"));
}
