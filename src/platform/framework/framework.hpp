// The desktop framework: the one interface through which system code reaches
// the event loop, windows, web views, tray, events, shared state, the command
// bridge and the task runtime. The GTK + WebKitGTK implementation lives in
// gtk/, a recording fake for tests in fake/. The bridge's core (bridge.hpp:
// framing, permission check, routing; operations.hpp: the framework
// operations a page may call) knows no toolkit. System code never includes a
// toolkit header.
//
// Threads: every operation below says which thread may call it.
//   "main thread only"  - the event-loop thread; hooks and handlers run there.
//   "any thread"        - from another thread the call is forwarded to the
//                         main thread and waited for.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "platform/framework/context.hpp"

namespace zelk::fw {

// Answers and events keep the member order their writer gives them.
using Json = nlohmann::ordered_json;

// The failure texts of a call on a window or tray icon that does not exist,
// the same in every implementation.
inline constexpr std::string_view kWindowNotFound = "window not found";
inline constexpr std::string_view kTrayIconNotFound = "tray icon not found";

// ---- events the framework delivers to the host ------------------------------

enum class WindowEventKind {
    resized,          // width/height: new inner size in physical pixels
    close_requested,  // the hook may call prevent_close()
    focused,
    unfocused,
    moved,
    destroyed,
    scale_factor_changed,
    theme_changed,
    drag_drop,
};

struct WindowEvent {
    WindowEventKind kind = WindowEventKind::moved;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool close_prevented = false;
    void prevent_close() { close_prevented = true; }
};

enum class MouseButton { left, right, middle };
enum class ButtonState { up, down };

struct TrayIconEvent {
    enum class Kind { click, double_click, enter, move, leave };
    Kind kind = Kind::click;
    std::string id;
    MouseButton button = MouseButton::left;
    ButtonState state = ButtonState::up;
    double x = 0;
    double y = 0;
};

struct MenuEvent {
    std::string id;
};

struct MenuItem {
    std::string id;
    std::string label;
    bool enabled = true;
};

struct Menu {
    std::vector<MenuItem> items;
};

class App;

struct TrayIconOptions {
    std::string id;
    Menu menu;
    bool menu_on_left_click = false;
    std::string tooltip;
    std::optional<Image> icon;
    std::function<void(App&, const MenuEvent&)> on_menu;
    std::function<void(App&, const TrayIconEvent&)> on_icon;
};

// ---- typed shared state ------------------------------------------------------

// One value per type, reached by type. Registration is rare (assembly and the
// setup hook); look-ups may come from any thread.
class StateRegistry {
public:
    template <class T>
    bool manage(T value) {
        std::lock_guard lock(mutex_);
        auto [it, inserted] = values_.try_emplace(std::type_index(typeid(T)));
        if (inserted) it->second = std::make_shared<T>(std::move(value));
        return inserted;
    }
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        auto it = values_.find(std::type_index(typeid(T)));
        if (it == values_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }
    void merge_from(StateRegistry&& other) {
        std::scoped_lock lock(mutex_, other.mutex_);
        values_.merge(other.values_);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// ---- the command bridge ------------------------------------------------------

// Settles one page promise exactly once; later calls do nothing. Any thread.
// Values keep the member order their writer gave them.
class Resolver {
public:
    using Sink = std::function<void(bool ok, Json value)>;
    Resolver() = default;
    explicit Resolver(Sink sink) : core_(std::make_shared<Core>(std::move(sink))) {}

    void resolve(Json value) { settle(true, std::move(value)); }
    void reject(Json value) { settle(false, std::move(value)); }
    // Taken by value: an outcome passed as a temporary is moved, not copied.
    template <class T>
    void settle_from(Result<T> outcome);
    bool settled() const { return !core_ || core_->done.load(); }

private:
    struct Core {
        explicit Core(Sink s) : sink(std::move(s)) {}
        Sink sink;
        std::atomic<bool> done{false};
    };
    void settle(bool ok, Json value) {
        if (!core_ || core_->done.exchange(true)) return;
        core_->sink(ok, std::move(value));
    }
    std::shared_ptr<Core> core_;
};

template <class T>
void Resolver::settle_from(Result<T> outcome) {
    if (!outcome) {
        reject(Json(std::move(outcome.error())));
    } else if constexpr (std::is_void_v<T>) {
        resolve(Json(nullptr));
    } else {
        resolve(Json(std::move(*outcome)));
    }
}

struct Request {
    std::string name;
    Json args;  // an object, or null when the page passed none
    Resolver resolver;
    App* app = nullptr;
};

// Returns false only for a name it does not know; the framework then rejects
// the promise with its own "not found" text.
using InvokeHandler = std::function<bool(Request&)>;

// ---- the running application -------------------------------------------------

class App {
public:
    virtual ~App() = default;

    // Typed shared state. Any thread.
    template <class T>
    bool manage(T value) {
        return state_.manage(std::move(value));
    }
    template <class T>
    std::shared_ptr<T> state() const {
        return state_.get<T>();
    }

    // The compiled-in configuration. Any thread (read-only).
    virtual const ApplicationContext& context() const = 0;

    // Windows by label. Any thread (forwarded to the main thread and waited for).
    virtual bool has_window(std::string_view label) = 0;
    virtual Status show_window(std::string_view label) = 0;
    virtual Status hide_window(std::string_view label) = 0;
    virtual Status unminimize_window(std::string_view label) = 0;
    virtual Status minimize_window(std::string_view label) = 0;
    virtual Status focus_window(std::string_view label) = 0;
    virtual Status set_window_inner_size(std::string_view label, std::uint32_t width,
                                         std::uint32_t height) = 0;  // physical pixels
    virtual Result<bool> window_is_focused(std::string_view label) = 0;

    // Menus and tray icons. Creation: main thread only. The rest: any thread.
    virtual Result<MenuItem> create_menu_item(std::string id, std::string label) = 0;
    virtual Result<Menu> create_menu(std::vector<MenuItem> items) = 0;
    virtual Status create_tray_icon(TrayIconOptions options) = 0;
    virtual bool has_tray_icon(std::string_view id) = 0;
    // Whether some tray on the desktop shows the icon now, so the user can
    // reach it. Any thread.
    virtual bool tray_icon_shown(std::string_view id) = 0;
    virtual Status set_tray_icon_image(std::string_view id, const Image& image) = 0;
    virtual Status set_tray_icon_tooltip(std::string_view id, std::string_view tooltip) = 0;

    // Sends an event to every web view. Any thread.
    virtual Status emit(std::string_view event, const Json& payload) = 0;

    // Desktop notification with a title and a body. Any thread.
    virtual Status notify(std::string_view title, std::string_view body) = 0;

    // Ends the event loop; the process then exits with `code`. Any thread.
    virtual void exit(int code) = 0;

    // The task runtime. Any thread. `spawn` runs a short task on the runtime's
    // threads; `spawn_blocking` hands blocking work to the blocking pool.
    virtual void spawn(std::function<void()> task) = 0;
    virtual void spawn_blocking(std::function<void()> work) = 0;

    // Runs `fn` on the main thread and waits for it to return; on the main
    // thread it runs at once. Any thread.
    virtual void run_on_main(const std::function<void()>& fn) = 0;

    StateRegistry& states() { return state_; }

private:
    StateRegistry state_;
};

// ---- assembling the application ----------------------------------------------

using SecondInstanceHook = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;
using SetupHook = std::function<Status(App&)>;
using WindowEventHook = std::function<void(App&, std::string_view label, WindowEvent&)>;

// Collects the host's hooks and shared state before the application exists.
// Main thread only.
class Builder {
public:
    // Registering one type twice is fatal, as a duplicate is a programming error.
    template <class T>
    Builder& manage(T value) {
        if (!state_.manage(std::move(value))) fatal_duplicate_state(typeid(T).name());
        return *this;
    }
    Builder& single_instance(SecondInstanceHook hook) {
        plugins_.push_back("single-instance");
        single_instance_ = std::move(hook);
        return *this;
    }
    Builder& notifications() {
        plugins_.push_back("notification");
        notifications_ = true;
        return *this;
    }
    Builder& setup(SetupHook hook) {
        setup_ = std::move(hook);
        return *this;
    }
    Builder& on_window_event(WindowEventHook hook) {
        window_event_ = std::move(hook);
        return *this;
    }
    Builder& invoke_handler(InvokeHandler handler) {
        invoke_ = std::move(handler);
        return *this;
    }

    // Builds the application from the context and runs its event loop on the
    // calling thread (main thread only). Returns the exit code that was
    // requested, or the framework's error when the application cannot be
    // built or its loop cannot start.
    Result<int> run(ApplicationContext context) &&;

    const std::vector<std::string>& plugins() const { return plugins_; }
    StateRegistry& states() { return state_; }
    SecondInstanceHook& second_instance_hook() { return single_instance_; }
    SetupHook& setup_hook() { return setup_; }
    WindowEventHook& window_event_hook() { return window_event_; }
    InvokeHandler& handler() { return invoke_; }
    bool has_notifications() const { return notifications_; }

private:
    [[noreturn]] static void fatal_duplicate_state(const char* type);

    std::vector<std::string> plugins_;
    StateRegistry state_;
    SecondInstanceHook single_instance_;
    bool notifications_ = false;
    SetupHook setup_;
    WindowEventHook window_event_;
    InvokeHandler invoke_;
};

}  // namespace zelk::fw
