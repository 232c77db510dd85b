#include "lib/tray_blink.hpp"

#include <algorithm>
#include <system_error>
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

zelk::Status flash_tray_for_message(fw::App& app) {
    if (!app.has_window(kMainWindow)) return {};
    if (window_focused(app)) return {};
    auto state = app.state<TrayBlinkState>();
    if (!state) return {};
    if (!app.has_tray_icon(kTrayId)) return {};

    const std::uint64_t mine = state->generation->fetch_add(1) + 1;

    (void)app.set_tray_icon_tooltip(kTrayId, kBlinkTooltip);
    if (auto sent = app.emit(kBlinkEvent, true); !sent) return sent;
    state->requests->latest.store(mine);
    // The running thread picks the request up; else one starts.
    if (state->requests->thread_running.exchange(true)) return {};
    BlinkThreadData data{&app,           state->normal_icon, state->blank_icon, state->generation, state->requests,
                         state->interval};
    state->requests->threads.fetch_add(1);
    try {
        std::thread(tray_blink_loop, std::move(data)).detach();
    } catch (const std::system_error& e) {
        state->requests->threads.fetch_sub(1);
        state->requests->thread_running.store(false);
        return std::unexpected(std::string("cannot start blinking: ") + e.what());
    }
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

namespace {

// Waits one interval, or less when the generation moves on.
void wait_interval(const BlinkThreadData& data, std::uint64_t generation) {
    using namespace std::chrono;
    constexpr nanoseconds kSlice = milliseconds(10);
    for (nanoseconds left = data.interval; left > nanoseconds(0); left -= kSlice) {
        if (data.generation->load() != generation) return;
        std::this_thread::sleep_for(std::min(left, kSlice));
    }
}

// Blinks for one request while it is the current one.
void blink_for(const BlinkThreadData& data, std::uint64_t generation) {
    fw::App& app = *data.app;
    const auto current = [&] { return data.generation->load() == generation; };
    bool normal_next = false;
    for (;;) {
        // A stop or a newer request: whoever moved the counter owns the icon now.
        if (!current()) return;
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
        wait_interval(data, generation);
    }
    app.run_on_main([&] {
        if (!current() || !app.has_tray_icon(kTrayId)) return;
        (void)app.set_tray_icon_image(kTrayId, data.normal_icon);
        (void)app.set_tray_icon_tooltip(kTrayId, kTrayTooltip);
    });
}

}  // namespace

void tray_blink_loop(BlinkThreadData data) {
    BlinkRequests& requests = *data.requests;
    std::uint64_t served = 0;
    // A request is pending when it is the latest, not served yet, and no stop
    // or failed request came after it.
    const auto pending = [&] {
        const std::uint64_t latest = requests.latest.load();
        return latest != served && data.generation->load() == latest;
    };
    for (;;) {
        while (pending()) {
            served = requests.latest.load();
            blink_for(data, served);
        }
        requests.thread_running.store(false);
        // A request that came in while this thread was leaving found it
        // still running: take it, unless a new thread already has.
        if (!pending() || requests.thread_running.exchange(true)) break;
    }
    requests.threads.fetch_sub(1, std::memory_order_release);
}

}  // namespace zelk::host
