// The smallest application the update commands need: state, version, exit,
// the blocking pool (a thread per job) and emitted events.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

#include "platform/framework/framework.hpp"

namespace zelk::test {

// Every window and tray call succeeds without effect, and the queries report no window, no tray
// icon and no focus.
class StubApp final : public fw::App {
public:
    // The same version string the updater tests use as the current one.
    StubApp() { context_.version = "2.0.10"; }
    ~StubApp() override {
        // Joins any jobs still held. join_jobs clears the list, so no thread is joined twice.
        for (auto& t : jobs_) t.join();
    }

    const fw::ApplicationContext& context() const override { return context_; }
    bool has_window(std::string_view) override { return false; }
    fw::Status show_window(std::string_view) override { return {}; }
    fw::Status hide_window(std::string_view) override { return {}; }
    fw::Status unminimize_window(std::string_view) override { return {}; }
    fw::Status minimize_window(std::string_view) override { return {}; }
    fw::Status focus_window(std::string_view) override { return {}; }
    fw::Status set_window_inner_size(std::string_view, std::uint32_t, std::uint32_t) override { return {}; }
    fw::Result<bool> window_is_focused(std::string_view) override { return false; }
    fw::Result<fw::MenuItem> create_menu_item(std::string id, std::string label) override {
        return fw::MenuItem{std::move(id), std::move(label)};
    }
    fw::Result<fw::Menu> create_menu(std::vector<fw::MenuItem> items) override { return fw::Menu{std::move(items)}; }
    fw::Status create_tray_icon(fw::TrayIconOptions) override { return {}; }
    bool has_tray_icon(std::string_view) override { return false; }
    bool tray_icon_shown(std::string_view) override { return false; }
    fw::Status set_tray_icon_image(std::string_view, const fw::Image&) override { return {}; }
    fw::Status set_tray_icon_tooltip(std::string_view, std::string_view) override { return {}; }
    // Counts calls only; the event name and payload are dropped.
    fw::Status emit(std::string_view, const fw::Json&) override {
        emitted.fetch_add(1);
        return {};
    }
    fw::Status notify(std::string_view, std::string_view) override { return {}; }
    // Stores the code instead of ending the process, so exit_code stays -1 if exit was never
    // called.
    void exit(int code) override { exit_code.store(code); }
    // Both spawn kinds start one std::thread per job at once, which is why the counters are
    // atomic.
    void spawn(std::function<void()> task) override { jobs_.emplace_back(std::move(task)); }
    void spawn_blocking(std::function<void()> work) override { jobs_.emplace_back(std::move(work)); }
    // Runs the function at once on the calling thread.
    void run_on_main(const std::function<void()>& fn) override { fn(); }

    // Waits for every job started so far, then forgets them, so more jobs can be spawned and the
    // destructor does not join these again.
    void join_jobs() {
        for (auto& t : jobs_) t.join();
        jobs_.clear();
    }

    std::atomic<int> exit_code{-1};
    std::atomic<int> emitted{0};

private:
    fw::ApplicationContext context_;
    std::vector<std::thread> jobs_;
};

}  // namespace zelk::test
