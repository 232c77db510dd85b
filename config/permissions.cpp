// The capability `main`: the framework's core default set, the notification
// default set and five window actions, granted to the window `main` for local
// content only. Nothing is denied explicitly and nothing has a scope.
#include <array>
#include <string>

#include "config/app_config.hpp"

namespace zelk::config {

namespace {

// One line per group of names.
// clang-format off
constexpr std::array<std::string_view, 113> kGranted = {
    // app (8)
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
    "plugin:app|remove_listener", "plugin:app|supports_multiple_windows", "plugin:app|version",
    "plugin:app|framework_version",
    // event (4)
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    // image (5)
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba", "plugin:image|size",
    // menu (22)
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new", "plugin:menu|popup",
    "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at", "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked", "plugin:menu|set_enabled",
    "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    // path (8)
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
    "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
    // resources (1)
    "plugin:resources|close",
    // tray (12)
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template", "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
    "plugin:tray|set_tooltip", "plugin:tray|set_visible",
    // webview (4)
    "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools", "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    // window actions (6)
    "plugin:window|close", "plugin:window|internal_toggle_maximize", "plugin:window|minimize",
    "plugin:window|request_user_attention", "plugin:window|start_dragging", "plugin:window|toggle_maximize",
    // window queries (27)
    "plugin:window|activity_name", "plugin:window|available_monitors", "plugin:window|current_monitor",
    "plugin:window|cursor_position", "plugin:window|get_all_windows", "plugin:window|inner_position",
    "plugin:window|inner_size", "plugin:window|is_always_on_top", "plugin:window|is_closable",
    "plugin:window|is_decorated", "plugin:window|is_enabled", "plugin:window|is_focused",
    "plugin:window|is_fullscreen", "plugin:window|is_maximizable", "plugin:window|is_maximized",
    "plugin:window|is_minimizable", "plugin:window|is_minimized", "plugin:window|is_resizable",
    "plugin:window|is_visible", "plugin:window|monitor_from_point", "plugin:window|outer_position",
    "plugin:window|outer_size", "plugin:window|primary_monitor", "plugin:window|scale_factor",
    "plugin:window|scene_identifier", "plugin:window|theme", "plugin:window|title",
    // notification (16)
    "plugin:notification|batch", "plugin:notification|cancel", "plugin:notification|check_permissions",
    "plugin:notification|create_channel", "plugin:notification|delete_channel", "plugin:notification|get_active",
    "plugin:notification|get_pending", "plugin:notification|is_permission_granted",
    "plugin:notification|list_channels", "plugin:notification|notify", "plugin:notification|permission_state",
    "plugin:notification|register_action_types", "plugin:notification|register_listener",
    "plugin:notification|remove_active", "plugin:notification|request_permission", "plugin:notification|show",
};
// clang-format on

// clang-format off
constexpr std::array<std::string_view, 66> kRefused = {
    // window (45)
    "plugin:window|center", "plugin:window|create", "plugin:window|destroy", "plugin:window|hide",
    "plugin:window|maximize", "plugin:window|set_always_on_bottom", "plugin:window|set_always_on_top",
    "plugin:window|set_background_color", "plugin:window|set_badge_count", "plugin:window|set_badge_label",
    "plugin:window|set_closable", "plugin:window|set_content_protected", "plugin:window|set_cursor_grab",
    "plugin:window|set_cursor_icon", "plugin:window|set_cursor_position", "plugin:window|set_cursor_visible",
    "plugin:window|set_decorations", "plugin:window|set_effects", "plugin:window|set_enabled",
    "plugin:window|set_focus", "plugin:window|set_focusable", "plugin:window|set_fullscreen",
    "plugin:window|set_icon", "plugin:window|set_ignore_cursor_events", "plugin:window|set_max_size",
    "plugin:window|set_maximizable", "plugin:window|set_min_size", "plugin:window|set_minimizable",
    "plugin:window|set_overlay_icon", "plugin:window|set_position", "plugin:window|set_progress_bar",
    "plugin:window|set_resizable", "plugin:window|set_shadow", "plugin:window|set_simple_fullscreen",
    "plugin:window|set_size", "plugin:window|set_size_constraints", "plugin:window|set_skip_taskbar",
    "plugin:window|set_theme", "plugin:window|set_title", "plugin:window|set_title_bar_style",
    "plugin:window|set_visible_on_all_workspaces", "plugin:window|show", "plugin:window|start_resize_dragging",
    "plugin:window|unmaximize", "plugin:window|unminimize",
    // webview (14)
    "plugin:webview|clear_all_browsing_data", "plugin:webview|create_webview", "plugin:webview|create_webview_window",
    "plugin:webview|print", "plugin:webview|reparent", "plugin:webview|set_webview_auto_resize",
    "plugin:webview|set_webview_background_color", "plugin:webview|set_webview_focus",
    "plugin:webview|set_webview_position", "plugin:webview|set_webview_size", "plugin:webview|set_webview_zoom",
    "plugin:webview|webview_close", "plugin:webview|webview_hide", "plugin:webview|webview_show",
    // app (7)
    "plugin:app|app_hide", "plugin:app|app_show", "plugin:app|default_window_icon",
    "plugin:app|fetch_data_store_identifiers", "plugin:app|remove_data_store", "plugin:app|set_app_theme",
    "plugin:app|set_dock_visibility",
};
// clang-format on

}  // namespace

// Both spans view namespace-scope constexpr arrays, so they stay valid for the whole program; they
// hold 113 and 66 names, in array order.
std::span<const std::string_view> granted_operations() { return kGranted; }
std::span<const std::string_view> refused_operations() { return kRefused; }

// Builds a fresh table on each call. Each granted name maps to a list holding one identical grant:
// local content only, the window pattern "main", and no webview patterns. Names in kRefused are
// not put in the table.
fw::PermissionTable page_permissions() {
    const fw::Grant grant{.local_only = true, .window_patterns = {std::string(kMainWindow)}, .webview_patterns = {}};
    fw::PermissionTable table;
    // emplace leaves an existing key untouched, so if a name appeared twice in kGranted, it would
    // keep one entry with a single grant.
    for (std::string_view op : kGranted) table.allowed.emplace(std::string(op), std::vector<fw::Grant>{grant});
    table.app_commands_need_grant = false;
    return table;
}

}  // namespace zelk::config
