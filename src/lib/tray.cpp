/*
 * Main-thread handlers that bring the window main forward or hide it, reached from tray clicks,
 * tray menu ids and a second launch. Each one returns quietly when the window is gone.
 */
#include "lib/tray.hpp"

#include "config/app_config.hpp"
#include "lib/tray_blink.hpp"

namespace zelk::host {

using config::kMainWindow;

void bring_main_window_to_front(fw::App& app) {
    // Flashing is stopped before the window check, so it ends even when there is no window.
    stop_tray_blink(app);
    if (!app.has_window(kMainWindow)) return;
    // Each step is tried whatever the one before it did.
    (void)app.show_window(kMainWindow);
    (void)app.unminimize_window(kMainWindow);
    (void)app.focus_window(kMainWindow);
}

void hide_main_window(fw::App& app) {
    if (!app.has_window(kMainWindow)) return;
    (void)app.hide_window(kMainWindow);
}

void handle_tray_icon_event(fw::App& app, const fw::TrayIconEvent& event) {
    // Only the release of the left button counts; presses and other buttons do nothing.
    if (event.kind == fw::TrayIconEvent::Kind::click && event.button == fw::MouseButton::left &&
        event.state == fw::ButtonState::up)
        bring_main_window_to_front(app);
}

void handle_tray_menu_event(fw::App& app, const fw::MenuEvent& event) {
    if (event.id == "show") {
        bring_main_window_to_front(app);
    } else if (event.id == "hide") {
        hide_main_window(app);
    } else if (event.id == "quit") {
        // Any other id is ignored.
        app.exit(0);
    }
}

// The second instance's arguments and working folder are not used.
void on_second_instance(fw::App& app, std::vector<std::string>, std::string) { bring_main_window_to_front(app); }

}  // namespace zelk::host
