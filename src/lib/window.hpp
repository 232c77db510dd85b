// The window `main`: a close hides it (or minimises it while no tray shows
// the icon, so the user is never left without a way back), its size is remembered in
// "window-size.txt" in the application-data folder, and gaining the focus
// stops tray flashing. Main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/framework/framework.hpp"

namespace zelk::host {

struct SavedWindowSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const SavedWindowSize&) const = default;
};

inline constexpr std::string_view kWindowSizeFile = "window-size.txt";

bool window_size_in_bounds(SavedWindowSize size);
// The file's text to a size: trimmed, split at commas, each of the first two
// pieces digits with an optional '+', within bounds. Nullopt otherwise.
std::optional<SavedWindowSize> parse_window_size(std::string_view text);
std::string format_window_size(SavedWindowSize size);

zelk::Result<std::filesystem::path> window_size_path(fw::App& app);
void save_window_size(fw::App& app, SavedWindowSize size);
void restore_window_size(fw::App& app);
enum class CloseAction { hide, minimize };
// What a close request of the window `main` does.
CloseAction close_action(bool tray_icon_shown);

void on_window_event(fw::App& app, std::string_view label, fw::WindowEvent& event);

}  // namespace zelk::host
