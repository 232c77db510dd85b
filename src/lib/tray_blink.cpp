#include "lib/tray_blink.hpp"

#include <thread>

#include "config/app_config.hpp"
#include "lib/tray.hpp"

namespace zelk::host {

using config::kMainWindow;

namespace {

bool window_focused(fw::App& app) {
    auto focused = app.window_is_focused(kMainWindow);
    return focused && *focused;  // a failed question counts as not focused
}

}  // namespace

fw::Status flash_tray_for_message(fw::App& app) {
    if (!app.has_window(kMainWindow)) return {};
    if (window_focused(app)) return {};
    auto state = app.state<TrayBlinkState>();
    if (!state) return {};
    if (!app.has_tray_icon(kTrayId)) return {};

    BlinkThreadData data{&app, state->normal_icon, state->blank_icon, state->generation, 0, state->interval,
                         state->running};
    data.my_generation = state->generation->fetch_add(1) + 1;

    (void)app.set_tray_icon_tooltip(kTrayId, kBlinkTooltip);
    if (auto sent = app.emit(kBlinkEvent, true); !sent) return sent;
    data.running->fetch_add(1);
    std::thread(tray_blink_loop, std::move(data)).detach();
    return {};
}

void stop_tray_blink(fw::App& app) {
    (void)app.emit(kBlinkEvent, false);
    auto state = app.state<TrayBlinkState>();
    if (!state || !app.has_tray_icon(kTrayId)) return;
    state->generation->fetch_add(1);
    (void)app.set_tray_icon_image(kTrayId, state->normal_icon);
    (void)app.set_tray_icon_tooltip(kTrayId, kTrayTooltip);
}

void tray_blink_loop(BlinkThreadData data) {
    fw::App& app = *data.app;
    const auto current = [&] { return data.generation->load() == data.my_generation; };
    bool normal_next = false;
    for (;;) {
        if (!current()) break;
        if (!app.has_window(kMainWindow)) break;
        if (window_focused(app)) break;
        // The image change runs on the main thread, where stops run too, and
        // checks the counter there: a stop that came in meanwhile is never
        // undone by a late blank image.
        bool changed = false;
        app.run_on_main([&] {
            if (!current() || !app.has_tray_icon(kTrayId)) return;
            (void)app.set_tray_icon_image(kTrayId, normal_next ? data.normal_icon : data.blank_icon);
            changed = true;
        });
        if (changed) normal_next = !normal_next;
        std::this_thread::sleep_for(data.interval);
    }
    app.run_on_main([&] {
        if (!current() || !app.has_tray_icon(kTrayId)) return;
        (void)app.set_tray_icon_image(kTrayId, data.normal_icon);
        (void)app.set_tray_icon_tooltip(kTrayId, kTrayTooltip);
    });
    if (data.running) data.running->fetch_sub(1, std::memory_order_release);
}

}  // namespace zelk::host
