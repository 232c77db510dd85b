/*
 * Stores the size of the window main as "width,height" text and handles that window's events.
 * Resizes save through save_window_size, and start-up reads the same file back. Both sides go
 * through window_size_in_bounds, so an out-of-range size is never written or applied. Close
 * requests never close the window; they are turned into a hide or a minimise.
 */
#include "lib/window.hpp"

#include <charconv>
#include <fstream>
#include <iterator>

#include "common/text.hpp"
#include "config/app_config.hpp"
#include "device/app_data.hpp"
#include "lib/tray.hpp"
#include "lib/tray_blink.hpp"

namespace zelk::host {

namespace fs = std::filesystem;
using config::kMainWindow;

namespace {

std::optional<std::uint32_t> parse_u32(std::string_view piece) {
    // The UINT32_MAX cap keeps the cast below from truncating.
    const auto value = parse_decimal(piece, DecimalSign::optional_plus, UINT32_MAX);
    if (!value) return std::nullopt;
    return std::uint32_t(*value);
}

}  // namespace

bool window_size_in_bounds(SavedWindowSize size) {
    // Example: 1280x720 passes; 800x600 fails on both sides.
    return size.width >= 900 && size.width <= 7680 && size.height >= 620 && size.height <= 4320;
}

std::optional<SavedWindowSize> parse_window_size(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    text = trim_unicode_white_space(text);
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(comma + 1);
    const auto width = parse_u32(text.substr(0, comma));
    // Without a second comma, find gives npos and the whole rest is parsed. Any third piece is
    // ignored, so "1200,800,x" gives 1200x800.
    const auto height = parse_u32(rest.substr(0, rest.find(',')));
    if (!width || !height) return std::nullopt;
    SavedWindowSize size{*width, *height};
    if (!window_size_in_bounds(size)) return std::nullopt;
    return size;
}

std::string format_window_size(SavedWindowSize size) {
    return std::to_string(size.width) + "," + std::to_string(size.height);
}

zelk::Result<fs::path> window_size_path(fw::App&) {
    auto dir = device::app_data_dir();
    if (!dir) return std::unexpected("读取窗口设置目录失败：" + dir.error());
    return *dir / kWindowSizeFile;
}

void save_window_size(fw::App& app, SavedWindowSize size) {
    if (!window_size_in_bounds(size)) return;
    auto path = window_size_path(app);
    if (!path) return;
    std::error_code ec;
    // Write errors are silent as well; a stream that cannot open just drops the text.
    fs::create_directories(path->parent_path(), ec);  // a failure still lets the write try
    // trunc replaces the old size rather than appending to it.
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    out << format_window_size(size);
}

void restore_window_size(fw::App& app) {
    auto path = window_size_path(app);
    if (!path) return;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return;
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Only a read error stops here; an empty file then fails the parse.
    if (in.bad()) return;
    auto size = parse_window_size(text);
    if (!size) return;
    if (!app.has_window(kMainWindow)) return;
    (void)app.set_window_inner_size(kMainWindow, size->width, size->height);
}

CloseAction close_action(bool tray_icon_shown) { return tray_icon_shown ? CloseAction::hide : CloseAction::minimize; }

void on_window_event(fw::App& app, std::string_view label, fw::WindowEvent& event) {
    if (label != kMainWindow) return;
    switch (event.kind) {
        case fw::WindowEventKind::resized: save_window_size(app, {event.width, event.height}); break;
        case fw::WindowEventKind::close_requested:
            // Always cancelled, so quitting goes through app.exit, as the tray menu does.
            event.prevent_close();
            if (close_action(app.tray_icon_shown(kTrayId)) == CloseAction::hide) (void)app.hide_window(label);
            else (void)app.minimize_window(label);
            break;
        // Focusing the window ends the flashing, the same as bringing it forward from the tray.
        case fw::WindowEventKind::focused: stop_tray_blink(app); break;
        default: break;
    }
}

}  // namespace zelk::host
