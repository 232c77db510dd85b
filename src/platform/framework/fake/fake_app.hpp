// A recording stand-in for the desktop framework, for tests. It keeps windows
// and tray icons as plain records, logs every operation in order, and can be
// told to fail any of them. Any thread: one mutex serialises the "main
// thread", the thread that made the application.
//
// Modes a test may set:
//   main thread   immediate (work for the main thread runs at once, under
//                 that mutex) or queued (it waits in a queue until the test
//                 calls run_main_queue(), as behind a busy event loop)
//   blocking pool runs (the task runtime's pool), drops (jobs vanish unrun)
//                 or throws (spawn_blocking fails)
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/framework/framework.hpp"
#include "platform/framework/task_runtime.hpp"

namespace zelk::fw::fake {

struct FakeWindow {
    bool visible = true;
    bool minimized = false;
    bool focused = false;
    std::uint32_t width = 1180;
    std::uint32_t height = 760;
};

struct FakeTray {
    TrayIconOptions options;
    Image image;
    std::string tooltip;
    std::vector<Image> image_history;
    bool shown = true;  // some tray on the desktop shows it
};

struct EmittedEvent {
    std::string name;
    Json payload;
    bool sent = true;  // false: the test made "emit" fail
};

// The identity the bridge's tests, benchmarks and fuzz targets run under,
// with the given page permissions.
ApplicationContext test_context(PermissionTable permissions = {});

enum class MainThread { immediate, queued };
enum class BlockingPool { runs, drops, throws };

class FakeApp final : public App {
public:
    explicit FakeApp(ApplicationContext context = {});
    ~FakeApp() override;

    const ApplicationContext& context() const override { return context_; }
    bool has_window(std::string_view label) override;
    Status show_window(std::string_view label) override;
    Status hide_window(std::string_view label) override;
    Status unminimize_window(std::string_view label) override;
    Status minimize_window(std::string_view label) override;
    Status focus_window(std::string_view label) override;
    Status set_window_inner_size(std::string_view label, std::uint32_t width, std::uint32_t height) override;
    Result<bool> window_is_focused(std::string_view label) override;
    Result<MenuItem> create_menu_item(std::string id, std::string label) override;
    Result<Menu> create_menu(std::vector<MenuItem> items) override;
    Status create_tray_icon(TrayIconOptions options) override;
    bool has_tray_icon(std::string_view id) override;
    bool tray_icon_shown(std::string_view id) override;
    Status set_tray_icon_image(std::string_view id, const Image& image) override;
    Status set_tray_icon_tooltip(std::string_view id, std::string_view tooltip) override;
    Status emit(std::string_view event, const Json& payload) override;
    Status notify(std::string_view title, std::string_view body) override;
    void exit(int code) override;
    void spawn(std::function<void()> task) override;
    void spawn_blocking(std::function<void()> work) override;
    void run_on_main(const std::function<void()>& fn) override;
    // Runs `fn` on the main thread without waiting for it (BridgeHost's
    // post_to_main): at once there or in immediate mode, else queued in order.
    void post_to_main(std::function<void()> fn);

    // ---- test controls (lock-protected; safe from any thread) ----
    void set_main_thread(MainThread mode);
    // Runs what waits for the main thread, in order, until nothing does; on
    // the main thread only. Returns how many pieces of work ran.
    std::size_t run_main_queue();
    void set_blocking_pool(BlockingPool mode);
    int blocking_spawned() const { return blocking_spawned_.load(); }
    // Waits until every task and blocking job handed out so far has ended.
    void wait_idle();
    void add_window(const std::string& label, FakeWindow window = {});
    void remove_window(const std::string& label);
    void set_focused(const std::string& label, bool focused);
    std::optional<FakeWindow> window(const std::string& label);
    std::optional<FakeTray> tray(const std::string& id);
    void set_tray_shown(const std::string& id, bool shown);
    std::vector<std::string> log();  // operations in order, e.g. "show main"
    void clear_log();
    // Every event sent, in the order it reached the page(s); also those the
    // test made fail (`sent` false).
    std::vector<EmittedEvent> events();
    std::optional<int> exit_code();
    // Operations named here ("show", "focus", "emit", "is_focused", "tray_new", "menu_item", ...) fail.
    void fail(const std::string& operation, bool on = true);

private:
    Status check(const std::string& op, std::string_view target);
    bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
    std::function<void()> counted(std::function<void()> job);

    ApplicationContext context_;
    std::thread::id main_thread_ = std::this_thread::get_id();
    std::atomic<MainThread> main_mode_{MainThread::immediate};
    std::atomic<BlockingPool> pool_mode_{BlockingPool::runs};
    std::atomic<int> blocking_spawned_{0};
    std::mutex queue_mutex_;
    std::deque<std::function<void()>> main_queue_;
    std::mutex idle_mutex_;
    std::condition_variable idle_;
    int running_ = 0;
    std::recursive_mutex main_;  // stands for the main thread
    std::mutex data_;
    std::map<std::string, FakeWindow, std::less<>> windows_;
    std::map<std::string, FakeTray, std::less<>> trays_;
    std::vector<std::string> log_;
    std::vector<EmittedEvent> events_;
    std::set<std::string> failing_;
    std::optional<int> exit_code_;
    TaskRuntime runtime_;
};

// The application that the fake `Builder::run` built last, with the builder's
// plugin order; the setup hook has already run on it.
struct LastRun {
    std::shared_ptr<FakeApp> app;
    std::vector<std::string> plugins;
    Status setup_result;
    Builder* builder = nullptr;
};
LastRun& last_run();

}  // namespace zelk::fw::fake
