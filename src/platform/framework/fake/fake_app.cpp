/*
 * Records what the code under test asks of the desktop framework. Most operations first pass
 * through check, which logs them and returns any injected failure, and then change a plain record
 * in windows_ or trays_ under data_. Work meant for the main thread goes through post_to_main or
 * run_on_main. In queued mode, from another thread, it waits in main_queue_ until the test calls
 * run_main_queue. Tasks and blocking jobs are wrapped by counted so that wait_idle can wait for
 * them. Builder::run builds the app from the context, runs the setup hook and leaves the result in
 * last_run.
 */
#include "platform/framework/fake/fake_app.hpp"

#include <future>

#include "platform/framework/json_text.hpp"

namespace zelk::fw::fake {

// A function-local static: one LastRun for the whole process, built on first use; each
// Builder::run overwrites its fields.
LastRun& last_run() {
    static LastRun run;
    return run;
}

// The identity fields are fixed, so test contexts differ only in their permissions.
ApplicationContext test_context(PermissionTable permissions) {
    ApplicationContext ctx;
    ctx.product_name = "ZelkChat";
    ctx.version = "2.0.10";
    ctx.identifier = "app.zelk.chat";
    ctx.permissions = std::move(permissions);
    return ctx;
}

FakeApp::FakeApp(ApplicationContext context) : context_(std::move(context)) {}
FakeApp::~FakeApp() = default;

// Logs first and fails second, so a failing operation still appears in log(). The target is joined
// with one space, e.g. op "show" and label "main" give "show main", and an empty target gives just
// "show". Takes data_ itself, so callers must not hold data_ when calling it.
Status FakeApp::check(const std::string& op, std::string_view target) {
    std::lock_guard lock(data_);
    log_.push_back(op + (target.empty() ? "" : " " + std::string(target)));
    if (failing_.count(op)) return std::unexpected(op + " failed");
    return {};
}

bool FakeApp::has_window(std::string_view label) {
    std::lock_guard lock(data_);
    return windows_.count(label) > 0;
}

// Each window operation holds main_ for its whole run, as work on the main thread would, and calls
// check before taking data_. An injected failure wins over a missing window, and both are logged;
// only an existing window's record changes.
#define ZELK_FAKE_WINDOW_OP(NAME, OP, BODY)                                             \
    Status FakeApp::NAME(std::string_view label) {                                      \
        std::lock_guard main(main_);                                                    \
        if (auto ok = check(OP, label); !ok) return ok;                                 \
        std::lock_guard lock(data_);                                                    \
        auto it = windows_.find(label);                                                 \
        if (it == windows_.end()) return std::unexpected(std::string(kWindowNotFound)); \
        FakeWindow& w = it->second;                                                     \
        BODY;                                                                           \
        return {};                                                                      \
    }

// Hiding and minimizing also clear focus; showing and unminimizing leave focus as it was.
ZELK_FAKE_WINDOW_OP(show_window, "show", w.visible = true)
ZELK_FAKE_WINDOW_OP(hide_window, "hide", (w.visible = false, w.focused = false))
ZELK_FAKE_WINDOW_OP(unminimize_window, "unminimize", w.minimized = false)
ZELK_FAKE_WINDOW_OP(minimize_window, "minimize", (w.minimized = true, w.focused = false))
ZELK_FAKE_WINDOW_OP(focus_window, "focus", w.focused = true)
#undef ZELK_FAKE_WINDOW_OP

Status FakeApp::set_window_inner_size(std::string_view label, std::uint32_t width, std::uint32_t height) {
    std::lock_guard main(main_);
    // The logged target carries the size, e.g. "set_size main 800x600".
    if (auto ok = check("set_size", std::string(label) + " " + std::to_string(width) + "x" + std::to_string(height));
        !ok)
        return ok;
    std::lock_guard lock(data_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(std::string(kWindowNotFound));
    it->second.width = width;
    it->second.height = height;
    return {};
}

Result<bool> FakeApp::window_is_focused(std::string_view label) {
    std::lock_guard main(main_);
    if (auto ok = check("is_focused", label); !ok) return std::unexpected(ok.error());
    std::lock_guard lock(data_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(std::string(kWindowNotFound));
    return it->second.focused;
}

// Neither menu call takes main_ or records anything beyond the log; a new item is created enabled.
Result<MenuItem> FakeApp::create_menu_item(std::string id, std::string label) {
    if (auto ok = check("menu_item", id); !ok) return std::unexpected(ok.error());
    return MenuItem{std::move(id), std::move(label), true};
}

Result<Menu> FakeApp::create_menu(std::vector<MenuItem> items) {
    if (auto ok = check("menu", ""); !ok) return std::unexpected(ok.error());
    return Menu{std::move(items)};
}

Status FakeApp::create_tray_icon(TrayIconOptions options) {
    std::lock_guard main(main_);
    if (auto ok = check("tray_new", options.id); !ok) return ok;
    std::lock_guard lock(data_);
    FakeTray tray;
    tray.tooltip = options.tooltip;
    if (options.icon) tray.image = *options.icon;
    // The id is copied before options is moved into the record. A second tray with the same id
    // replaces the first, with a fresh shown flag and an empty image history.
    std::string id = options.id;
    tray.options = std::move(options);
    trays_[id] = std::move(tray);
    return {};
}

bool FakeApp::has_tray_icon(std::string_view id) {
    std::lock_guard lock(data_);
    return trays_.count(id) > 0;
}

bool FakeApp::tray_icon_shown(std::string_view id) {
    std::lock_guard lock(data_);
    auto it = trays_.find(id);
    return it != trays_.end() && it->second.shown;
}

void FakeApp::set_tray_shown(const std::string& id, bool shown) {
    std::lock_guard lock(data_);
    if (auto it = trays_.find(id); it != trays_.end()) it->second.shown = shown;
}

Status FakeApp::set_tray_icon_image(std::string_view id, const Image& image) {
    std::lock_guard main(main_);
    if (auto ok = check("tray_image", id); !ok) return ok;
    std::lock_guard lock(data_);
    auto it = trays_.find(id);
    if (it == trays_.end()) return std::unexpected(std::string(kTrayIconNotFound));
    it->second.image = image;
    // image_history keeps every image set after creation, in order; the icon given at creation is
    // only in image.
    it->second.image_history.push_back(image);
    return {};
}

Status FakeApp::set_tray_icon_tooltip(std::string_view id, std::string_view tooltip) {
    std::lock_guard main(main_);
    if (auto ok = check("tray_tooltip", id); !ok) return ok;
    std::lock_guard lock(data_);
    auto it = trays_.find(id);
    if (it == trays_.end()) return std::unexpected(std::string(kTrayIconNotFound));
    it->second.tooltip = std::string(tooltip);
    return {};
}

Status FakeApp::emit(std::string_view event, const Json& payload) {
    // As the real framework: written once, then sent without waiting for the
    // main thread.
    auto text = event_text(event, payload);
    // A payload that cannot be written fails before anything is logged or recorded.
    if (!text) return std::unexpected(text.error());
    // An injected failure is recorded at once with sent false, without going through the main
    // thread.
    if (auto ok = check("emit", event); !ok) {
        std::lock_guard lock(data_);
        events_.push_back({std::string(event), payload, false});
        return ok;
    }
    // The record holds the payload member read back from the written text, so it shows what the
    // page receives rather than the caller's object. In queued mode from another thread, it
    // appears only after run_main_queue.
    post_to_main([this, name = std::string(event), sent = Json::parse(*text)]() mutable {
        std::lock_guard lock(data_);
        events_.push_back({std::move(name), std::move(sent["payload"]), true});
    });
    return {};
}

// The body is ignored; only the title is logged.
Status FakeApp::notify(std::string_view title, std::string_view) { return check("notify", title); }

// An injected failure is logged but ignored, so the exit code is recorded regardless.
void FakeApp::exit(int code) {
    (void)check("exit", std::to_string(code));
    std::lock_guard lock(data_);
    exit_code_ = code;
}

// Raises running_ before the job is handed on, so wait_idle cannot return between the spawn and
// the job's start. Every copy of the returned function shares the Done, so the count falls when
// the last copy is destroyed, not when the job returns. Two spawns give running_ 2, and wait_idle
// returns after both wrappers are gone.
std::function<void()> FakeApp::counted(std::function<void()> job) {
    {
        std::lock_guard lock(idle_mutex_);
        ++running_;
    }
    // Ends the count whether the job runs, throws or is dropped unrun.
    struct Done {
        FakeApp* app;
        ~Done() {
            std::lock_guard lock(app->idle_mutex_);
            if (--app->running_ == 0) app->idle_.notify_all();
        }
    };
    return [job = std::move(job), done = std::shared_ptr<Done>(new Done{this})] { job(); };
}

void FakeApp::spawn(std::function<void()> task) { runtime_.spawn(counted(std::move(task))); }

// blocking_spawned_ counts every call, including dropped and throwing ones. Only the runs mode
// wraps the work with counted, so dropped work never raises running_ and wait_idle does not wait
// for it.
void FakeApp::spawn_blocking(std::function<void()> work) {
    ++blocking_spawned_;
    switch (pool_mode_.load()) {
        case BlockingPool::runs: runtime_.spawn_blocking(counted(std::move(work))); return;
        case BlockingPool::drops: return;
        case BlockingPool::throws: throw std::runtime_error("no thread available");
    }
}

void FakeApp::wait_idle() {
    std::unique_lock lock(idle_mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
}

void FakeApp::set_blocking_pool(BlockingPool mode) { pool_mode_ = mode; }

// Runs at once when no queue applies, including on the main thread in queued mode, where waiting
// would deadlock because only that thread drains the queue. Otherwise the caller blocks until
// run_main_queue runs fn; capturing fn and done by reference relies on that wait.
void FakeApp::run_on_main(const std::function<void()>& fn) {
    if (main_mode_ == MainThread::immediate || on_main_thread()) {
        std::lock_guard main(main_);
        fn();
        return;
    }
    std::promise<void> done;
    post_to_main([&] {
        fn();
        done.set_value();
    });
    done.get_future().wait();
}

// Queued work runs in the order it was posted.
void FakeApp::post_to_main(std::function<void()> fn) {
    if (main_mode_ == MainThread::immediate || on_main_thread()) {
        std::lock_guard main(main_);
        fn();
        return;
    }
    std::lock_guard lock(queue_mutex_);
    main_queue_.push_back(std::move(fn));
}

void FakeApp::set_main_thread(MainThread mode) { main_mode_ = mode; }

// queue_mutex_ is released before each job runs, so jobs that other threads post meanwhile are
// picked up in the same call. Each job holds main_, which is recursive, so a job can call window
// operations that take it again.
std::size_t FakeApp::run_main_queue() {
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard lock(queue_mutex_);
            if (main_queue_.empty()) return ran;
            next = std::move(main_queue_.front());
            main_queue_.pop_front();
        }
        std::lock_guard main(main_);
        next();
        ++ran;
    }
}

// Replaces any window with that label; set_focused on an unknown label does nothing.
void FakeApp::add_window(const std::string& label, FakeWindow window) {
    std::lock_guard lock(data_);
    windows_[label] = window;
}

void FakeApp::remove_window(const std::string& label) {
    std::lock_guard lock(data_);
    windows_.erase(label);
}

void FakeApp::set_focused(const std::string& label, bool focused) {
    std::lock_guard lock(data_);
    if (auto it = windows_.find(label); it != windows_.end()) it->second.focused = focused;
}

// Returns copies, so later operations do not change what a test already read.
std::optional<FakeWindow> FakeApp::window(const std::string& label) {
    std::lock_guard lock(data_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

std::optional<FakeTray> FakeApp::tray(const std::string& id) {
    std::lock_guard lock(data_);
    auto it = trays_.find(id);
    if (it == trays_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> FakeApp::log() {
    std::lock_guard lock(data_);
    return log_;
}

// Clears the recorded events as well as the log.
void FakeApp::clear_log() {
    std::lock_guard lock(data_);
    log_.clear();
    events_.clear();
}

std::vector<EmittedEvent> FakeApp::events() {
    std::lock_guard lock(data_);
    return events_;
}

std::optional<int> FakeApp::exit_code() {
    std::lock_guard lock(data_);
    return exit_code_;
}

void FakeApp::fail(const std::string& operation, bool on) {
    std::lock_guard lock(data_);
    if (on) failing_.insert(operation);
    else failing_.erase(operation);
}

}  // namespace zelk::fw::fake

namespace zelk::fw {

// The fake application: builds a FakeApp with the window(s) of the context,
// moves the builder's state into it and runs the setup hook once.
Result<int> Builder::run(ApplicationContext context) && {
    using namespace fake;
    // The app gets a copy of the context, which is still read below for its windows.
    auto app = std::make_shared<FakeApp>(context);
    // Each window starts visible, not minimized and unfocused, at the context's size; a label
    // repeated in the context keeps its first entry.
    for (const auto& w : context.windows)
        if (!app->has_window(w.label))
            app->add_window(w.label, FakeWindow{true, false, false, std::uint32_t(w.width), std::uint32_t(w.height)});
    app->states().merge_from(std::move(state_));
    LastRun& run = last_run();
    run.app = app;
    run.plugins = plugins_;
    // Without a setup hook the run counts as successful. The app stays in last_run even when setup
    // fails, so a test can inspect it.
    run.setup_result = setup_ ? setup_(*app) : Status{};
    if (!run.setup_result) return std::unexpected(run.setup_result.error());
    return 0;
}

}  // namespace zelk::fw
