// The tray icon, its menu and the hand-over from a second instance.
// Everything here runs on the main thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/framework/framework.hpp"

namespace zelk::host {

inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kTrayTooltip = "ZelkChat";

struct TrayMenuEntry {
    std::string_view id;
    std::string_view label;
};
inline constexpr TrayMenuEntry kTrayMenu[] = {
    {"show", "显示主窗口"},
    {"hide", "隐藏到托盘"},
    {"quit", "退出"},
};

void bring_main_window_to_front(fw::App& app);
void hide_main_window(fw::App& app);
void handle_tray_icon_event(fw::App& app, const fw::TrayIconEvent& event);
void handle_tray_menu_event(fw::App& app, const fw::MenuEvent& event);
void on_second_instance(fw::App& app, std::vector<std::string> args, std::string cwd);

}  // namespace zelk::host
