// Stand-ins for the bridge's backend, for tests: windows that record what
// operations do to them, and a host over a FakeApp whose "main thread" work
// runs as the FakeApp's mode says (at once, or when the test runs its queue).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/framework/bridge.hpp"
#include "platform/framework/fake/fake_app.hpp"
#include "platform/framework/json_text.hpp"

namespace zelk::fw::fake {

// A window that records each operation called on it as a text in `actions`, in call order. Its
// size, position, title, theme, scale and cursor answers are fixed, and every monitor question
// answers with `screen`.
class FakeWindowPort final : public WindowPort {
public:
    explicit FakeWindowPort(std::string label) : label_(std::move(label)) {}

    const std::string& label() const override { return label_; }
    void start_dragging() override { actions.push_back("start_dragging"); }
    // Nothing here clears `minimized` again, so after the first call `flags()` reports it until a
    // test resets `flags_`.
    void minimize() override {
        actions.push_back("minimize");
        flags_.minimized = true;
    }
    void toggle_maximize() override {
        actions.push_back("toggle_maximize");
        flags_.maximized = !flags_.maximized;
    }
    // The call is recorded even when a test has set `prevent_close` to make it answer false.
    bool offer_close() override {
        actions.push_back("offer_close");
        return !prevent_close;
    }
    void destroy() override { actions.push_back("destroy"); }
    void set_urgent(bool on) override { actions.push_back(on ? "urgent" : "not_urgent"); }
    WindowFlags flags() override { return flags_; }
    PixelSize inner_size() override { return {1180, 760}; }
    PixelSize outer_size() override { return {1180, 760}; }
    PixelPoint inner_position() override { return {10, 20}; }
    PixelPoint outer_position() override { return {10, 20}; }
    int scale_factor() override { return 1; }
    std::string title() override { return "ZelkChat"; }
    bool prefers_dark_theme() override { return false; }
    std::optional<MonitorInfo> current_monitor() override { return screen; }
    std::optional<MonitorInfo> primary_monitor() override { return screen; }
    std::vector<MonitorInfo> monitors() override { return {screen}; }
    // The point asked about is recorded, e.g. {3, 4} becomes "monitor_at 3,4"; the answer is
    // `screen` whatever the point.
    std::optional<MonitorInfo> monitor_at(PixelPoint p) override {
        actions.push_back("monitor_at " + std::to_string(p.x) + "," + std::to_string(p.y));
        return screen;
    }
    PixelPoint cursor_position() override { return {5, 6}; }

    std::vector<std::string> actions;
    bool prevent_close = false;
    WindowFlags flags_;
    // A single monitor that `current_monitor`, `primary_monitor`, `monitors` and `monitor_at` all
    // return, so a test that changes it changes all four answers.
    MonitorInfo screen{"Fake", {1920, 1080}, {0, 0}, 1};

private:
    std::string label_;
};

class FakeBridgeHost final : public BridgeHost {
public:
    explicit FakeBridgeHost(std::shared_ptr<FakeApp> app) : app_(std::move(app)) {}

    App& app() override { return *app_; }
    // The map's `std::less<>` lets a string_view label be looked up without building a string; an
    // unknown label gives nullptr.
    WindowPort* find_window(std::string_view label) override {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }
    // Labels come out in the map's sorted order, not the order windows were added.
    std::vector<std::string> window_labels() override {
        std::vector<std::string> labels;
        for (const auto& [label, w] : windows) labels.push_back(label);
        return labels;
    }
    Status emit_to(std::string_view label, std::string_view event, const Json& payload) override {
        // Written as the real framework writes it, then recorded.
        if (auto text = event_text(event, payload); !text) return std::unexpected(text.error());
        // Recorded only when `event_text` succeeds; the key is the label, a space, then the event,
        // e.g. "main" and "ready" give "main ready".
        emitted_to.push_back({std::string(label) + " " + std::string(event), payload});
        return {};
    }
    std::string engine_version() override { return "1.2.3"; }
    // Delegates to the FakeApp, so when `fn` runs is decided there, not here.
    void post_to_main(std::function<void()> fn) override { app_->post_to_main(std::move(fn)); }

    // A label that already exists gets a new window, which destroys the old one and leaves any
    // reference to it dangling.
    FakeWindowPort& add_window(const std::string& label) {
        auto& slot = windows[label];
        slot = std::make_unique<FakeWindowPort>(label);
        return *slot;
    }

    std::map<std::string, std::unique_ptr<FakeWindowPort>, std::less<>> windows;
    std::vector<EmittedEvent> emitted_to;

private:
    std::shared_ptr<FakeApp> app_;
};

}  // namespace zelk::fw::fake
