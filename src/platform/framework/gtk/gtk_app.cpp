// The desktop framework on GTK 3 and WebKitGTK 4.1.
//
// One GtkApplication keyed by the application identifier gives the
// single-instance guard (a second process forwards its command line over the
// session bus and ends with 0 before it opens a display). Each window holds
// one web view whose pages come from the embedded asset store through the
// "zelkchat" URI scheme. The command bridge is a script message handler that
// only an isolated-world relay can reach, and the relay is injected only into
// top-level documents of that scheme: the engine, not page script, decides
// who may call native code.
#include "platform/framework/asset_protocol.hpp"
#include "platform/framework/framework.hpp"
#include "platform/framework/permissions.hpp"
#include "platform/framework/task_runtime.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// Xlib's macros clash with ordinary names.
#undef Status
#undef None
#undef Bool

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <thread>

namespace zelk::fw::gtk {
// Script sources that create_window injects at document start: kBridgeScript into the page's main
// world and kRelayScript into the isolated world named by kRelayWorld. Both are copied into
// std::string first, because the WebKit calls take NUL-terminated text.
extern const std::string_view kBridgeScript;
extern const std::string_view kRelayScript;
}  // namespace zelk::fw::gtk

namespace zelk::fw {

namespace {

constexpr const char* kScheme = "zelkchat";
constexpr const char* kOrigin = "zelkchat://localhost/";
// The isolated script world. The relay script lives here, the message handler is registered only
// here, and every script this file evaluates (events and late answers) runs here. Page script in
// the main world therefore cannot post to the handler directly.
constexpr const char* kRelayWorld = "zelkchat-bridge";
// The signal detail "script-message-with-reply-received::zelkchat" in create_window must match
// this handler name, or messages are never received.
constexpr const char* kHandlerName = "zelkchat";

// Casts a plain function pointer to GCallback for g_signal_connect; the "+[]" lambdas below decay
// to such pointers. Each lambda's parameter list must match its signal's signature exactly,
// because GLib calls through the cast with the signal's own arguments.
template <class F>
GCallback to_callback(F* fn) {
    return reinterpret_cast<GCallback>(fn);
}

// Rejection text for a framework operation that has no branch in framework_operation, e.g.
// "`plugin:window|set_title` is not provided by this host".
std::string not_provided(std::string_view op) {
    return "`" + std::string(op) + "` is not provided by this host";
}

// Per-window state, kept in GtkApp::windows_ under its label. The window signal handlers find it
// again through the "zelkchat-label" data on the GtkWindow, and the "destroy" handler erases it.
struct GtkWindowRec {
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    // Events the current document listens to, with their listener counts:
    // events nobody listens to are not sent into the page at all.
    std::map<std::string, int, std::less<>> listeners;
    // The last size reported, in device pixels. The configure-event handler compares against these
    // to tell a resize from a move; because they start at 0, the first configure event is reported
    // as resized.
    std::uint32_t last_width = 0;
    std::uint32_t last_height = 0;
};

// Per-tray state, kept in trays_ under options.id. menu is the popup built from options.menu; it
// opens on a right-button press, or on a left-button press when menu_on_left_click is set.
struct GtkTrayRec {
    GtkStatusIcon* icon = nullptr;
    GtkWidget* menu = nullptr;
    TrayIconOptions options;
};

class GtkApp;
// Set in Builder::run before any callback can fire. The C callbacks in this file are connected
// with no user data, so they reach the app only through this pointer.
GtkApp* g_app = nullptr;

class GtkApp final : public App {
public:
    // Moves every hook out of the builder. main_thread_ records the constructing thread, which is
    // also the thread that runs the GLib loop in Builder::run, so on_main and post_to_main compare
    // against it.
    GtkApp(ApplicationContext context, Builder& builder)
        : context_(std::move(context)),
          second_instance_(std::move(builder.second_instance_hook())),
          setup_(std::move(builder.setup_hook())),
          window_event_(std::move(builder.window_event_hook())),
          invoke_(std::move(builder.handler())),
          main_thread_(std::this_thread::get_id()),
          // Never freed: blocking work may still run when the process ends.
          runtime_(new TaskRuntime) {
        // State registered on the builder is merged into the app's own state store.
        states().merge_from(std::move(builder.states()));
    }

    // Assigned in Builder::run right after construction; it is null before that.
    GtkApplication* gapp = nullptr;
    // Atomic because exit() may be called from worker threads while Builder::run reads the value
    // after the loop ends. The value 101 marks a failed setup.
    std::atomic<int> exit_code{0};
    // True only while g_application_run is executing. exit() reads it to choose between quitting
    // the loop and ending the process at once.
    std::atomic<bool> loop_running{false};
    // Set by the first "command-line" signal, which is the process's own launch. Later signals
    // come from second instances and go to second_instance().
    bool started = false;

    // ---- App ----
    const ApplicationContext& context() const override { return context_; }

    // windows_ is touched only on the main thread, so each query runs there through on_main. A
    // call from another thread blocks until the loop has run it.
    bool has_window(std::string_view label) override {
        return on_main([&] { return find_window(label) != nullptr; });
    }
    Status show_window(std::string_view label) override {
        return with_window(label, [](GtkWindowRec& w) { gtk_widget_show(GTK_WIDGET(w.window)); });
    }
    Status hide_window(std::string_view label) override {
        return with_window(label, [](GtkWindowRec& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
    }
    Status unminimize_window(std::string_view label) override {
        return with_window(label, [](GtkWindowRec& w) { gtk_window_deiconify(w.window); });
    }
    // On X11 the server's current time is passed, so the window manager's focus-stealing
    // prevention treats the request as current. Elsewhere GDK_CURRENT_TIME is used.
    Status focus_window(std::string_view label) override {
        return with_window(label, [](GtkWindowRec& w) {
            guint32 time = GDK_CURRENT_TIME;
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
            if (gdk && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
            gtk_window_present_with_time(w.window, time);
        });
    }
    // width and height arrive in device pixels, while GTK sizes are logical. Each is divided by
    // the scale factor and kept at least 1, so 1600x1200 at scale 2 becomes 800x600.
    Status set_window_inner_size(std::string_view label, std::uint32_t width, std::uint32_t height) override {
        return with_window(label, [&](GtkWindowRec& w) {
            const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w.window)));
            gtk_window_resize(w.window, std::max(1, int(width) / scale), std::max(1, int(height) / scale));
        });
    }
    // Answers "window not found" for an unknown label; otherwise reports GTK's is-active state,
    // read on the main thread.
    Result<bool> window_is_focused(std::string_view label) override {
        return on_main([&]() -> Result<bool> {
            GtkWindowRec* w = find_window(label);
            if (!w) return std::unexpected(std::string("window not found"));
            return bool(gtk_window_is_active(w->window));
        });
    }

    // Items are plain values and always start enabled. An empty id is refused because the tray's
    // activate handler reports clicks by id.
    Result<MenuItem> create_menu_item(std::string id, std::string label) override {
        if (id.empty()) return std::unexpected(std::string("a menu item needs an id"));
        return MenuItem{std::move(id), std::move(label), true};
    }
    Result<Menu> create_menu(std::vector<MenuItem> items) override { return Menu{std::move(items)}; }

    Status create_tray_icon(TrayIconOptions options) override;
    bool has_tray_icon(std::string_view id) override {
        return on_main([&] { return trays_.find(id) != trays_.end(); });
    }
    // The image is converted anew on each call. make_pixbuf returns null when the RGBA buffer size
    // does not match width*height*4, and that is reported as "invalid image".
    Status set_tray_icon_image(std::string_view id, const Image& image) override {
        return on_main([&]() -> Status {
            auto it = trays_.find(id);
            if (it == trays_.end()) return std::unexpected(std::string("tray icon not found"));
            GdkPixbuf* pixbuf = make_pixbuf(image);
            if (!pixbuf) return std::unexpected(std::string("invalid image"));
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            gtk_status_icon_set_from_pixbuf(it->second.icon, pixbuf);
            G_GNUC_END_IGNORE_DEPRECATIONS
            g_object_unref(pixbuf);
            return {};
        });
    }
    Status set_tray_icon_tooltip(std::string_view id, std::string_view tooltip) override {
        return on_main([&]() -> Status {
            auto it = trays_.find(id);
            if (it == trays_.end()) return std::unexpected(std::string("tray icon not found"));
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            gtk_status_icon_set_tooltip_text(it->second.icon, std::string(tooltip).c_str());
            G_GNUC_END_IGNORE_DEPRECATIONS
            return {};
        });
    }

    // The envelope {"event","payload"} is serialised once, on the calling thread. The same text
    // then goes to every window that listens for the event. A serialisation exception is turned
    // into an error result instead of escaping.
    Status emit(std::string_view event, const Json& payload) override {
        std::string text;
        try {
            text = Json{{"event", event}, {"payload", payload}}.dump();
        } catch (const std::exception& e) {
            return std::unexpected(std::string("cannot serialise the event payload: ") + e.what());
        }
        return on_main([&]() -> Status {
            for (auto& [label, w] : windows_) deliver(w, event, text);
            return {};
        });
    }
    // Like emit, but for one window. It has no thread hop: it is called from the focus signal and
    // from framework_operation, both on the main thread. An unknown target delivers nothing and
    // still succeeds.
    Status emit_to(std::string_view target, std::string_view event, const Json& payload) {
        std::string text = Json{{"event", event}, {"payload", payload}}.dump();
        if (GtkWindowRec* w = find_window(target)) deliver(*w, event, text);
        return {};
    }

    // Sent through the registered GApplication with a null notification id; the notification
    // object is released once it has been handed over.
    Status notify(std::string_view title, std::string_view body) override {
        return on_main([&]() -> Status {
            GNotification* n = g_notification_new(std::string(title).c_str());
            g_notification_set_body(n, std::string(body).c_str());
            g_application_send_notification(G_APPLICATION(gapp), nullptr, n);
            g_object_unref(n);
            return {};
        });
    }

    // Before the loop runs there is no loop to quit, so stdio buffers are flushed and the process
    // ends at once, without running destructors. Otherwise the quit is posted to the main thread,
    // and Builder::run returns exit_code after g_application_run ends.
    void exit(int code) override {
        exit_code = code;
        if (!loop_running) {
            std::fflush(nullptr);
            std::_Exit(code);
        }
        post_to_main([this] { g_application_quit(G_APPLICATION(gapp)); });
    }

    // Both kinds of work go to the TaskRuntime created in the constructor, which is never deleted.
    void spawn(std::function<void()> task) override { runtime_->spawn(std::move(task)); }
    void spawn_blocking(std::function<void()> work) override { runtime_->spawn_blocking(std::move(work)); }

    // Blocks the calling thread until fn has run on the main thread. On the main thread fn runs
    // directly.
    void run_on_main(const std::function<void()>& fn) override {
        on_main([&] {
            fn();
            return 0;
        });
    }

    // ---- start-up ----
    Status start();
    void second_instance(GApplicationCommandLine* cmdline);

private:
    // Runs `fn` on the main thread: at once there, else queued without waiting.
    void post_to_main(std::function<void()> fn) {
        // On the main thread fn runs synchronously before the call returns. on_script_message
        // relies on this: answers settled during dispatch join the batch while it is still open.
        if (std::this_thread::get_id() == main_thread_) {
            fn();
            return;
        }
        // From another thread the function is moved to the heap, and the source callback takes
        // ownership through unique_ptr, deleting it after the single call. A null context means
        // the default main context.
        g_main_context_invoke(
            nullptr,
            [](gpointer p) -> gboolean {
                std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
                (*f)();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(fn)));
    }

    // The synchronous counterpart of post_to_main. The packaged_task can live on the caller's
    // stack because the caller blocks in result.get() until the main loop has run it. An exception
    // thrown by fn is rethrown from get() in the calling thread.
    template <class F>
    auto on_main(F&& fn) -> decltype(fn()) {
        using R = decltype(fn());
        if (std::this_thread::get_id() == main_thread_) return fn();
        std::packaged_task<R()> task(std::forward<F>(fn));
        auto result = task.get_future();
        g_main_context_invoke(
            nullptr,
            [](gpointer p) -> gboolean {
                (*static_cast<std::packaged_task<R()>*>(p))();
                return G_SOURCE_REMOVE;
            },
            &task);
        return result.get();
    }

    // Looks up the window and runs fn on it, both on the main thread. An unknown label returns
    // "window not found" without calling fn.
    template <class F>
    Status with_window(std::string_view label, F&& fn) {
        return on_main([&]() -> Status {
            GtkWindowRec* w = find_window(label);
            if (!w) return std::unexpected(std::string("window not found"));
            fn(*w);
            return {};
        });
    }

    // The returned pointer stays valid until the window's destroy handler erases the entry.
    // std::less<> lets a string_view look up without building a string.
    GtkWindowRec* find_window(std::string_view label) {
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : &it->second;
    }
    // Linear scan over windows_. It returns null once the view's window has been destroyed and
    // erased.
    GtkWindowRec* window_of_view(WebKitWebView* view) {
        for (auto& [label, w] : windows_)
            if (w.view == view) return &w;
        return nullptr;
    }

    // The buffer size is checked first; a 16x16 image needs exactly 1024 bytes. The pixbuf holds
    // its own reference to the GBytes, so dropping the local one leaves it valid. The caller owns
    // the returned pixbuf.
    static GdkPixbuf* make_pixbuf(const Image& image) {
        if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t(image.width) * image.height * 4)
            return nullptr;
        GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                                      int(image.height), int(image.width) * 4);
        g_bytes_unref(bytes);
        return pixbuf;
    }

    // Events with no listener in the window's current document are dropped here. The event text is
    // JSON-encoded a second time into a JS string literal, so the relay gets one string argument.
    // The script runs in kRelayWorld, and its guard skips documents without a relay.
    void deliver(GtkWindowRec& w, std::string_view event, const std::string& event_text) {
        if (w.listeners.find(event) == w.listeners.end()) return;
        // Events go to the relay, which exists only in local top-level documents.
        std::string script = "globalThis.__zelkchatRelay&&__zelkchatRelay.emit(" + Json(event_text).dump() + ")";
        webkit_web_view_evaluate_javascript(w.view, script.c_str(), gssize(script.size()), kRelayWorld, nullptr,
                                            nullptr, nullptr, nullptr);
    }

    void create_window(const WindowSettings& settings);
    void serve_scheme(WebKitURISchemeRequest* request);
    void on_script_message(WebKitWebView* view, JSCValue* value, WebKitScriptMessageReply* reply);
    void dispatch(GtkWindowRec* w, const Caller& caller, const std::string& name, Json args, Resolver& resolver);
    void answer_later(WebKitWebView* view, const std::string& entry);
    void framework_operation(GtkWindowRec& w, const std::string& op, const Json& args, Resolver& resolver);
    void window_event(GtkWindowRec& w, WindowEvent& event) {
        if (window_event_) window_event_(*this, w.label, event);
    }

    ApplicationContext context_;
    SecondInstanceHook second_instance_;
    SetupHook setup_;
    WindowEventHook window_event_;
    InvokeHandler invoke_;
    std::thread::id main_thread_;
    TaskRuntime* runtime_;
    std::map<std::string, GtkWindowRec, std::less<>> windows_;
    std::map<std::string, GtkTrayRec, std::less<>> trays_;
};

// ---- tray ---------------------------------------------------------------------

Status GtkApp::create_tray_icon(TrayIconOptions options) {
    // Tray ids are unique: a second call with an existing id fails and leaves that icon untouched.
    // GtkStatusIcon is deprecated in GTK 3, hence the warning suppression around its calls.
    return on_main([&]() -> Status {
        if (trays_.count(options.id)) return std::unexpected("tray icon `" + options.id + "` exists already");
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GtkStatusIcon* icon = gtk_status_icon_new();
        G_GNUC_END_IGNORE_DEPRECATIONS
        if (!icon) return std::unexpected(std::string("cannot create the tray icon"));
        // The record is inserted before the icon is configured. The options are moved in only at
        // the end, so until then rec.options holds defaults.
        GtkTrayRec& rec = trays_[options.id];
        rec.icon = icon;
        rec.menu = gtk_menu_new();
        for (const MenuItem& item : options.menu.items) {
            GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
            gtk_widget_set_sensitive(widget, item.enabled);
            // Each menu item carries its item id and tray id as strings it owns, freed with the
            // widget. The activate handler has no user data, so it reads them back and looks up
            // the tray's stored options, calling whatever on_menu holds at click time.
            g_object_set_data_full(G_OBJECT(widget), "zelkchat-id", g_strdup(item.id.c_str()), g_free);
            g_object_set_data_full(G_OBJECT(widget), "zelkchat-tray", g_strdup(options.id.c_str()), g_free);
            g_signal_connect(widget, "activate", to_callback(+[](GtkMenuItem* mi, gpointer) {
                                 const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "zelkchat-id"));
                                 const char* tray = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "zelkchat-tray"));
                                 auto it = g_app->trays_.find(tray);
                                 if (it != g_app->trays_.end() && it->second.options.on_menu)
                                     it->second.options.on_menu(*g_app, MenuEvent{id});
                             }),
                             nullptr);
            gtk_menu_shell_append(GTK_MENU_SHELL(rec.menu), widget);
        }
        gtk_widget_show_all(rec.menu);
        g_object_set_data_full(G_OBJECT(icon), "zelkchat-tray", g_strdup(options.id.c_str()), g_free);

        // Both presses and releases arrive here. Single presses and releases become click events
        // with down or up state, and a double press becomes double_click; any other event type,
        // such as a triple press, is left unhandled. Button 1 maps to left, 3 to right, and
        // anything else to middle.
        auto button_event = +[](GtkStatusIcon* icon, GdkEventButton* ev, gpointer) -> gboolean {
            const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(icon), "zelkchat-tray"));
            auto it = g_app->trays_.find(id);
            if (it == g_app->trays_.end()) return FALSE;
            TrayIconEvent event;
            event.id = id;
            event.x = ev->x_root;
            event.y = ev->y_root;
            event.button = ev->button == 1 ? MouseButton::left : ev->button == 3 ? MouseButton::right : MouseButton::middle;
            if (ev->type == GDK_2BUTTON_PRESS) {
                event.kind = TrayIconEvent::Kind::double_click;
            } else if (ev->type == GDK_BUTTON_PRESS || ev->type == GDK_BUTTON_RELEASE) {
                event.kind = TrayIconEvent::Kind::click;
                event.state = ev->type == GDK_BUTTON_PRESS ? ButtonState::down : ButtonState::up;
            } else {
                return FALSE;
            }
            GtkTrayRec& rec = it->second;
            // The menu pops up only on a press, on the right button or, with menu_on_left_click,
            // the left one. on_icon still runs for the same event, and returning TRUE stops
            // further handling of the event.
            const bool menu_button = ev->button == 3 || (ev->button == 1 && rec.options.menu_on_left_click);
            if (menu_button && ev->type == GDK_BUTTON_PRESS && rec.menu) {
                G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                gtk_menu_popup(GTK_MENU(rec.menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, ev->button,
                               ev->time);
                G_GNUC_END_IGNORE_DEPRECATIONS
            }
            if (rec.options.on_icon) rec.options.on_icon(*g_app, event);
            return TRUE;
        };
        g_signal_connect(icon, "button-press-event", to_callback(button_event), nullptr);
        g_signal_connect(icon, "button-release-event", to_callback(button_event), nullptr);

        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_status_icon_set_title(icon, context_.product_name.c_str());
        gtk_status_icon_set_name(icon, context_.identifier.c_str());
        gtk_status_icon_set_tooltip_text(icon, options.tooltip.c_str());
        if (options.icon) {
            if (GdkPixbuf* pixbuf = make_pixbuf(*options.icon)) {
                gtk_status_icon_set_from_pixbuf(icon, pixbuf);
                g_object_unref(pixbuf);
            }
        }
        gtk_status_icon_set_visible(icon, TRUE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        rec.options = std::move(options);
        return {};
    });
}

// ---- windows and web views ---------------------------------------------------------

void GtkApp::create_window(const WindowSettings& settings) {
    // The record is created before the widgets, so every handler that looks it up by label finds
    // it from the first signal on.
    GtkWindowRec& rec = windows_[settings.label];
    rec.label = settings.label;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    rec.window = GTK_WINDOW(window);
    // Adds the window to the GtkApplication. The hold taken on first launch keeps the application
    // running even when no window remains.
    gtk_application_add_window(gapp, rec.window);
    gtk_window_set_title(rec.window, settings.title.c_str());
    gtk_window_set_default_size(rec.window, int(settings.width), int(settings.height));
    gtk_window_set_decorated(rec.window, settings.decorations);
    gtk_window_set_resizable(rec.window, settings.resizable);
    // A minimum size is set only when at least one bound is given; a missing bound becomes 0.
    if (settings.min_width || settings.min_height) {
        GdkGeometry hints{};
        hints.min_width = int(settings.min_width.value_or(0));
        hints.min_height = int(settings.min_height.value_or(0));
        gtk_window_set_geometry_hints(rec.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (settings.center) gtk_window_set_position(rec.window, GTK_WIN_POS_CENTER);
    // Transparency needs an RGBA visual. When the screen offers none, the window is only marked
    // app-paintable.
    if (settings.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(window);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
        gtk_widget_set_app_paintable(window, TRUE);
    }
    if (context_.default_window_icon) {
        if (GdkPixbuf* pixbuf = make_pixbuf(context_.default_window_icon->to_owned())) {
            gtk_window_set_icon(rec.window, pixbuf);
            g_object_unref(pixbuf);
        }
    }
    gtk_window_set_accept_focus(rec.window, settings.focus);

    // The bridge: the page's object in the main world, the relay in an
    // isolated world, both only in top-level documents of our scheme.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // URL pattern limiting both scripts to documents of the local scheme. Together with
    // INJECT_TOP_FRAME, no iframe and no page from another scheme receives either script.
    const char* allow[] = {"zelkchat://*/*", nullptr};
    const std::string bridge(gtk::kBridgeScript), relay(gtk::kRelayScript);
    WebKitUserScript* page_script =
        webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    WebKitUserScript* relay_script =
        webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kRelayWorld, allow, nullptr);
    webkit_user_content_manager_add_script(content, page_script);
    webkit_user_content_manager_add_script(content, relay_script);
    webkit_user_script_unref(page_script);
    webkit_user_script_unref(relay_script);
    // The handler is registered only in the relay's world, so only script in that world can post
    // messages to it.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, kRelayWorld);

    // The view is created with this content manager. The manager stores a pointer back to the view
    // as object data, so the message signal, which is given only the manager, can find the view.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    rec.view = WEBKIT_WEB_VIEW(view);
    g_object_set_data(G_OBJECT(content), "zelkchat-view", view);
    // The handler returns TRUE, which keeps the reply object with this code; on_script_message
    // answers it before it returns.
    g_signal_connect(content, "script-message-with-reply-received::zelkchat",
                     to_callback(+[](WebKitUserContentManager* m, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer) -> gboolean {
                         auto* v = WEBKIT_WEB_VIEW(g_object_get_data(G_OBJECT(m), "zelkchat-view"));
                         g_app->on_script_message(v, value, reply);
                         return TRUE;
                     }),
                     nullptr);
    // On commit a new document has replaced the old one, so its listener counts start empty. No
    // events reach the page until the new document calls event|listen.
    g_signal_connect(view, "load-changed", to_callback(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                         if (event != WEBKIT_LOAD_COMMITTED) return;
                         for (auto& [label, rec] : g_app->windows_)
                             if (rec.view == v) rec.listeners.clear();  // a new document listens to nothing yet
                     }),
                     nullptr);
    if (settings.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(rec.view, &clear);
    }
    WebKitSettings* ws = webkit_web_view_get_settings(rec.view);
    // Developer tools are enabled only when the ZELKCHAT_DEVTOOLS environment variable is set,
    // whatever its value.
    webkit_settings_set_enable_developer_extras(ws, std::getenv("ZELKCHAT_DEVTOOLS") != nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);

    // The label is stored on the GtkWindow for the window signal handlers, which have no user
    // data. The string is freed with the widget.
    g_object_set_data_full(G_OBJECT(window), "zelkchat-label", g_strdup(settings.label.c_str()), g_free);
    auto label_of = [](gpointer widget) {
        return std::string(static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "zelkchat-label")));
    };
    (void)label_of;
    // The window event hook may set close_prevented, and returning TRUE then stops GTK from
    // destroying the window. A window with no record closes normally.
    g_signal_connect(window, "delete-event", to_callback(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                         auto* rec = g_app->find_window(static_cast<const char*>(g_object_get_data(G_OBJECT(w), "zelkchat-label")));
                         if (!rec) return FALSE;
                         WindowEvent event{WindowEventKind::close_requested};
                         g_app->window_event(*rec, event);
                         return event.close_prevented ? TRUE : FALSE;
                     }),
                     nullptr);
    // GTK reports logical pixels, which are multiplied by the scale to match
    // set_window_inner_size. Any configure event whose size is unchanged is reported as moved.
    // Returning FALSE lets GTK go on processing the event.
    g_signal_connect(window, "configure-event", to_callback(+[](GtkWidget* w, GdkEventConfigure* ev, gpointer) -> gboolean {
                         auto* rec = g_app->find_window(static_cast<const char*>(g_object_get_data(G_OBJECT(w), "zelkchat-label")));
                         if (!rec) return FALSE;
                         const int scale = std::max(1, gtk_widget_get_scale_factor(w));
                         const auto width = std::uint32_t(ev->width * scale), height = std::uint32_t(ev->height * scale);
                         if (width != rec->last_width || height != rec->last_height) {
                             rec->last_width = width;
                             rec->last_height = height;
                             WindowEvent event{WindowEventKind::resized, width, height};
                             g_app->window_event(*rec, event);
                         } else {
                             WindowEvent event{WindowEventKind::moved};
                             g_app->window_event(*rec, event);
                         }
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(window, "notify::is-active", to_callback(+[](GObject* w, GParamSpec*, gpointer) {
                         auto* rec = g_app->find_window(static_cast<const char*>(g_object_get_data(w, "zelkchat-label")));
                         if (!rec) return;
                         const bool active = gtk_window_is_active(GTK_WINDOW(w));
                         WindowEvent event{active ? WindowEventKind::focused : WindowEventKind::unfocused};
                         g_app->window_event(*rec, event);
                         (void)g_app->emit_to(rec->label, active ? "zelkchat://focus" : "zelkchat://blur", nullptr);
                     }),
                     nullptr);
    // The hook sees the record before it is erased; afterwards find_window and window_of_view
    // return null for this window. The label is copied out of the object data before the erase.
    g_signal_connect(window, "destroy", to_callback(+[](GtkWidget* w, gpointer) {
                         const std::string label = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "zelkchat-label"));
                         if (auto* rec = g_app->find_window(label)) {
                             WindowEvent event{WindowEventKind::destroyed};
                             g_app->window_event(*rec, event);
                             g_app->windows_.erase(label);
                         }
                     }),
                     nullptr);

    // settings.url is taken as a path under the local origin.
    const std::string url = std::string(kOrigin) + settings.url;
    webkit_web_view_load_uri(rec.view, url.c_str());
    // show_all first realises the window and view. A window that should start invisible is hidden
    // right after, with its widgets already realised.
    gtk_widget_show_all(window);
    if (!settings.visible) gtk_widget_hide(window);
}

namespace {

// Answers a scheme request with `bytes` (taken over) and the given status.
void finish_request(WebKitURISchemeRequest* request, GBytes* bytes, int status, const char* reason,
                    const char* content_type) {
    // Takes over bytes: the memory stream and the response hold their own references, so all three
    // local references are dropped once the request is finished.
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, status, reason);
    webkit_uri_scheme_response_set_content_type(response, content_type);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

void GtkApp::serve_scheme(WebKitURISchemeRequest* request) {
    // A request with no path is served as "/". An unknown path gets a plain-text 404 built on a
    // static buffer without copying it.
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = serve_asset(context_.assets, path ? path : "/");
    if (!asset) {
        static const char body[] = "not found";
        finish_request(request, g_bytes_new_static(body, sizeof body - 1), 404, "Not Found", "text/plain");
        return;
    }
    // The asset body is moved into a heap vector that the GBytes owns. The free function deletes
    // the vector when WebKit drops its last reference, so the bytes are never copied.
    auto* body = new std::vector<std::uint8_t>(std::move(asset->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
    finish_request(request, bytes, 200, "OK", asset->content_type.c_str());
}

// ---- the command bridge ----------------------------------------------------------------

// One batch of requests from a page: entries "id\nname\nargs" joined by
// U+0001. Answers of requests that settle while the batch is handled go back
// in the reply; later ones go to the page's relay as a script.
struct Batch {
    // The answers that return in the reply. open stays true until on_script_message has dispatched
    // every entry.
    std::string answers;  // "id\nok\nvalue" entries joined by U+0001
    bool open = true;
};

// Late answers: the entry is encoded as a JS string, with invalid UTF-8 replaced rather than
// thrown on, and handed to the relay's answer function in kRelayWorld.
void GtkApp::answer_later(WebKitWebView* view, const std::string& entry) {
    std::string script = "globalThis.__zelkchatRelay&&__zelkchatRelay.answer(" +
                         Json(entry).dump(-1, ' ', false, Json::error_handler_t::replace) + ")";
    webkit_web_view_evaluate_javascript(view, script.c_str(), gssize(script.size()), kRelayWorld, nullptr, nullptr,
                                        nullptr, nullptr);
}

// Runs on the main thread from the message signal. It splits the batch, dispatches each request,
// collects the answers that settle during dispatch, and replies once with them; anything that
// settles later goes through answer_later.
void GtkApp::on_script_message(WebKitWebView* view, JSCValue* value, WebKitScriptMessageReply* reply) {
    char* raw = jsc_value_to_string(value);
    const std::string message = raw ? raw : "";
    g_free(raw);

    // What the engine tells us about the caller: the web view's window and
    // the document it shows. The relay exists only in local documents; the
    // address check guards a navigation that is under way.
    GtkWindowRec* w = window_of_view(view);
    const char* uri = webkit_web_view_get_uri(view);
    // The caller is built only from what the engine reports: the view's window label, given twice,
    // and whether the current address starts with kOrigin.
    const Caller caller{w ? w->label : "", w ? w->label : "", uri && g_str_has_prefix(uri, kOrigin)};

    // batch and view_ref are shared by every resolver, which keeps the batch state and the view
    // alive until the last late answer is delivered, even after the window closes.
    auto batch = std::make_shared<Batch>();
    g_object_ref(view);
    std::shared_ptr<WebKitWebView> view_ref(view, [](WebKitWebView* v) { g_object_unref(v); });

    std::size_t pos = 0;
    // The loop runs once past the last separator: "a\x01b" yields "a" and "b". An empty message
    // yields one empty entry, which has no newline and is skipped.
    while (pos <= message.size()) {
        std::size_t end = message.find('\x01', pos);
        if (end == std::string::npos) end = message.size();
        const std::string_view entry(message.data() + pos, end - pos);
        pos = end + 1;
        // "7\nopen_file\n{}" gives id "7", name "open_file" and args parsed from "{}". With a
        // single newline, as in "7\nping", the name is "ping" and args default to an empty object.
        const std::size_t first = entry.find('\n');
        if (first == std::string_view::npos) continue;  // no id: nobody to answer
        const std::size_t second = entry.find('\n', first + 1);
        const std::string id(entry.substr(0, first));
        const std::string name(entry.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                                          : second - first - 1));

        // Settling may happen on any thread; answers are handed to the engine
        // on the main thread.
        auto deliver_text = [this, batch, view_ref, id](bool ok, std::string json_text) {
            // Answer entries mirror requests: the id, then "1" for success or "0" for failure,
            // then the JSON text.
            std::string answer_entry = id + (ok ? "\n1\n" : "\n0\n") + json_text;
            auto deliver = [this, batch, view_ref, answer_entry = std::move(answer_entry)] {
                // While the batch is open, on_script_message is still running on the main thread,
                // and answers join the reply. Once it is closed, they go to the page as a script.
                if (batch->open) {
                    if (!batch->answers.empty()) batch->answers += '\x01';
                    batch->answers += answer_entry;
                } else {
                    answer_later(view_ref.get(), answer_entry);
                }
            };
            post_to_main(std::move(deliver));
        };
        // The first callback serialises a Json answer, replacing invalid UTF-8. If dump still
        // throws, it turns the answer into a rejection with a fixed message. The second callback
        // receives text that is already serialised and passes it on unchanged.
        Resolver resolver(
            [deliver_text](bool ok, Json answer) {
                std::string text;
                try {
                    text = answer.dump(-1, ' ', false, Json::error_handler_t::replace);
                } catch (...) {
                    ok = false;
                    text = "\"the answer could not be serialised\"";
                }
                deliver_text(ok, std::move(text));
            },
            deliver_text);

        Json args;
        try {
            args = second == std::string_view::npos ? Json::object() : Json::parse(entry.substr(second + 1));
        } catch (const std::exception&) {
            // Malformed JSON args reject only that request; the rest of the batch still runs.
            resolver.reject("malformed request");
            continue;
        }
        dispatch(w, caller, name, std::move(args), resolver);
        // An earlier window|close in the batch may have destroyed the window and erased its
        // record, so the next dispatch must get null rather than a stale pointer.
        w = window_of_view(view);  // a close may have destroyed the window
    }

    // Clearing open before replying sends every later settlement to answer_later. The reply is one
    // string of all answers joined by U+0001, and it is empty if none has settled yet.
    batch->open = false;
    JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), batch->answers.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
}

// Names starting "plugin:" are framework operations, which need a live window and
// operation_permitted. Any other name is an application command: it is checked by
// command_permitted and passed to invoke_, and a false result means no such command exists.
void GtkApp::dispatch(GtkWindowRec* w, const Caller& caller, const std::string& name, Json args, Resolver& resolver) {
    if (name.starts_with("plugin:")) {
        if (!w || !operation_permitted(context_.permissions, name, caller)) {
            resolver.reject(Json(name + " not allowed"));
            return;
        }
        framework_operation(*w, name, args, resolver);
        return;
    }
    if (!command_permitted(context_.permissions, name, caller)) {
        resolver.reject(Json("command " + name + " not allowed"));
        return;
    }
    Request request{name, std::move(args), resolver, this};
    if (!invoke_ || !invoke_(request)) resolver.reject(Json("command " + name + " not found"));
}

// All geometry is answered in device pixels, as logical values times the window scale: an 800x600
// window at scale 2 answers 1600x1200. The window state is read once for the is_* queries.
void GtkApp::framework_operation(GtkWindowRec& w, const std::string& op, const Json& args, Resolver& resolver) {
    GtkWindow* win = w.window;
    GtkWidget* widget = GTK_WIDGET(win);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
    const auto state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    // The outer size uses the frame extents, including decorations, when a GdkWindow exists.
    // Otherwise, and for the inner size, gtk_window_get_size is used.
    auto size_json = [&](bool outer) {
        int width = 0, height = 0;
        if (outer && gdk) {
            GdkRectangle frame;
            gdk_window_get_frame_extents(gdk, &frame);
            width = frame.width, height = frame.height;
        } else {
            gtk_window_get_size(win, &width, &height);
        }
        return Json{{"width", width * scale}, {"height", height * scale}};
    };
    // The inner position is the GdkWindow's origin on screen, and the outer one is the frame's
    // corner. Without a GdkWindow both answer 0,0.
    auto position_json = [&](bool outer) {
        int x = 0, y = 0;
        if (gdk) {
            if (outer) {
                GdkRectangle frame;
                gdk_window_get_frame_extents(gdk, &frame);
                x = frame.x, y = frame.y;
            } else {
                gdk_window_get_origin(gdk, &x, &y);
            }
        }
        return Json{{"x", x * scale}, {"y", y * scale}};
    };
    // Monitor values are scaled by the monitor's own factor, not the window's. A null monitor
    // answers JSON null.
    auto monitor_json = [&](GdkMonitor* monitor) -> Json {
        if (!monitor) return nullptr;
        GdkRectangle g;
        gdk_monitor_get_geometry(monitor, &g);
        const int s = gdk_monitor_get_scale_factor(monitor);
        const char* model = gdk_monitor_get_model(monitor);
        return Json{{"name", model ? Json(model) : Json(nullptr)},
                    {"size", {{"width", g.width * s}, {"height", g.height * s}}},
                    {"position", {{"x", g.x * s}, {"y", g.y * s}}},
                    {"scaleFactor", s}};
    };
    GdkDisplay* display = gtk_widget_get_display(widget);
    // op starts with "plugin:", as checked in dispatch. substr(7) removes that 7-character prefix,
    // leaving e.g. "window|minimize".
    const std::string_view name = std::string_view(op).substr(7);  // after "plugin:"

    // Starts a window-manager move with button 1 from the pointer's current position, or from 0,0
    // when there is no pointer.
    if (name == "window|start_dragging") {
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        int x = 0, y = 0;
        if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
        resolver.resolve(nullptr);
    } else if (name == "window|minimize") {
        gtk_window_iconify(win);
        resolver.resolve(nullptr);
    } else if (name == "window|toggle_maximize" || name == "window|internal_toggle_maximize") {
        if (gtk_window_is_maximized(win))
            gtk_window_unmaximize(win);
        else
            gtk_window_maximize(win);
        resolver.resolve(nullptr);
    } else if (name == "window|close") {
        // A close from the page is a close request like any other.
        WindowEvent event{WindowEventKind::close_requested};
        // The hook runs first and may veto the close. The request is resolved before the destroy,
        // because destroying the window erases the record w refers to.
        window_event(w, event);
        resolver.resolve(nullptr);
        if (!event.close_prevented) gtk_widget_destroy(widget);
    } else if (name == "window|request_user_attention") {
        // Any non-null "value" turns the urgency hint on; a missing or null one turns it off.
        gtk_window_set_urgency_hint(win, !args.value("value", Json()).is_null());
        resolver.resolve(nullptr);
    } else if (name == "window|is_focused") {
        resolver.resolve(bool(gtk_window_is_active(win)));
    } else if (name == "window|is_maximized") {
        resolver.resolve(bool(gtk_window_is_maximized(win)));
    } else if (name == "window|is_minimized") {
        resolver.resolve((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
    } else if (name == "window|is_fullscreen") {
        resolver.resolve((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    } else if (name == "window|is_visible") {
        resolver.resolve(bool(gtk_widget_is_visible(widget)));
    } else if (name == "window|is_decorated") {
        resolver.resolve(bool(gtk_window_get_decorated(win)));
    } else if (name == "window|is_resizable") {
        resolver.resolve(bool(gtk_window_get_resizable(win)));
    } else if (name == "window|is_maximizable" || name == "window|is_minimizable" || name == "window|is_closable" ||
               name == "window|is_enabled") {
        // These capabilities are answered true without asking the window.
        resolver.resolve(true);
    } else if (name == "window|is_always_on_top") {
        resolver.resolve((state & GDK_WINDOW_STATE_ABOVE) != 0);
    } else if (name == "window|inner_size" || name == "webview|webview_size") {
        resolver.resolve(size_json(false));
    } else if (name == "window|outer_size") {
        resolver.resolve(size_json(true));
    } else if (name == "window|inner_position" || name == "webview|webview_position") {
        resolver.resolve(position_json(false));
    } else if (name == "window|outer_position") {
        resolver.resolve(position_json(true));
    } else if (name == "window|scale_factor") {
        resolver.resolve(scale);
    } else if (name == "window|title") {
        resolver.resolve(std::string(gtk_window_get_title(win) ? gtk_window_get_title(win) : ""));
    } else if (name == "window|theme") {
        // The theme follows only GTK's prefer-dark setting.
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        resolver.resolve(dark ? "dark" : "light");
    } else if (name == "window|get_all_windows") {
        Json labels = Json::array();
        for (auto& [label, rec] : windows_) labels.push_back(label);
        resolver.resolve(labels);
    } else if (name == "webview|get_all_webviews") {
        Json views = Json::array();
        // Each window holds one view, so each webview label equals its window label.
        for (auto& [label, rec] : windows_) views.push_back({{"label", label}, {"windowLabel", label}});
        resolver.resolve(views);
    } else if (name == "window|current_monitor") {
        resolver.resolve(monitor_json(gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr));
    } else if (name == "window|primary_monitor") {
        resolver.resolve(monitor_json(gdk_display_get_primary_monitor(display)));
    } else if (name == "window|available_monitors") {
        Json list = Json::array();
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
            list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
        resolver.resolve(list);
    } else if (name == "window|monitor_from_point") {
        // The coordinates arrive in device pixels. They are converted to int and divided by the
        // window scale before GDK is asked.
        const int x = args.value("x", 0.0), y = args.value("y", 0.0);
        resolver.resolve(monitor_json(gdk_display_get_monitor_at_point(display, x / scale, y / scale)));
    } else if (name == "window|cursor_position") {
        GdkSeat* seat = gdk_display_get_default_seat(display);
        int x = 0, y = 0;
        if (seat) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
        resolver.resolve(Json{{"x", x * scale}, {"y", y * scale}});
    } else if (name == "event|listen") {
        if (!args.contains("event") || !args["event"].is_string()) {
            resolver.reject("listen needs an event name");
            return;
        }
        // Listens are counted per event name: two listens need two unlistens before deliver stops
        // sending that event. The request resolves with the page's handler value, or 0 when it
        // gave none.
        ++w.listeners[args["event"].get<std::string>()];
        resolver.resolve(args.value("handler", Json(0)));
    } else if (name == "event|unlisten") {
        if (args.contains("event") && args["event"].is_string()) {
            auto it = w.listeners.find(args["event"].get<std::string>());
            // An unknown event or a missing name is ignored, and the request still resolves.
            if (it != w.listeners.end() && --it->second <= 0) w.listeners.erase(it);
        }
        resolver.resolve(nullptr);
    } else if (name == "event|emit") {
        if (!args.contains("event") || !args["event"].is_string()) {
            resolver.reject("emit needs an event name");
            return;
        }
        // Broadcasts to every window with a listener, the calling one included.
        resolver.settle_from(emit(args["event"].get<std::string>(), args.value("payload", Json())));
    } else if (name == "event|emit_to") {
        if (!args.contains("event") || !args["event"].is_string()) {
            resolver.reject("emit_to needs an event name");
            return;
        }
        Json target = args.value("target", Json());
        // The target may be a plain label string or an object with a "label" field. An empty or
        // unknown label delivers nothing, yet the request resolves.
        std::string label = target.is_string() ? target.get<std::string>() : target.value("label", std::string());
        resolver.settle_from(emit_to(label, args["event"].get<std::string>(), args.value("payload", Json())));
    } else if (name == "app|name") {
        resolver.resolve(context_.product_name);
    } else if (name == "app|version") {
        resolver.resolve(context_.version);
    } else if (name == "app|identifier") {
        resolver.resolve(context_.identifier);
    } else if (name == "app|framework_version") {
        // Reports the WebKitGTK runtime version as major.minor.micro.
        resolver.resolve(std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
                         "." + std::to_string(webkit_get_micro_version()));
    } else if (name == "app|supports_multiple_windows") {
        resolver.resolve(false);
    } else if (name == "app|bundle_type") {
        resolver.resolve(nullptr);
    } else if (name == "notification|is_permission_granted") {
        // Notification permission is always reported as granted, and the user is never asked.
        resolver.resolve(true);
    } else if (name == "notification|request_permission" || name == "notification|permission_state") {
        resolver.resolve("granted");
    } else if (name == "notification|check_permissions") {
        resolver.resolve(Json{{"display", "granted"}});
    } else if (name == "notification|notify" || name == "notification|show") {
        // Accepts options nested under "options" or given at the top level. A missing title or
        // body becomes an empty string.
        const Json& options = args.contains("options") ? args["options"] : args;
        const std::string title = options.value("title", std::string());
        const std::string body = options.value("body", std::string());
        resolver.settle_from(notify(title, body));
    } else {
        resolver.reject(Json(not_provided(op)));
    }
}

// ---- start-up -----------------------------------------------------------------------------

Status GtkApp::start() {
    // The scheme is registered before any window loads, so it precedes create_window. Marking it
    // secure and CORS-enabled lets its pages count as a secure origin and take part in
    // cross-origin requests.
    WebKitWebContext* web = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(
        web, kScheme,
        [](WebKitURISchemeRequest* request, gpointer) { g_app->serve_scheme(request); }, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    // Windows from the context are created before setup_ runs, so the setup hook can address them
    // by label. A setup failure is returned to the command-line handler, which quits with code
    // 101.
    for (const WindowSettings& settings : context_.windows) create_window(settings);
    if (setup_) {
        if (auto ok = setup_(*this); !ok) return ok;
    }
    return {};
}

// The second process's argv and working directory. The argv array is copied into strings and the
// GLib array is freed; a missing cwd becomes an empty string.
void GtkApp::second_instance(GApplicationCommandLine* cmdline) {
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(cmdline);
    if (second_instance_) second_instance_(*this, std::move(args), cwd ? cwd : "");
}

// The process's own arguments, for the hand-over to a running instance.
std::vector<std::string> own_arguments() {
    // /proc/self/cmdline holds each argument followed by a NUL byte, so "a\0b\0" yields {"a","b"};
    // bytes after the last NUL are dropped. If nothing is read, "zelkchat" alone is used.
    std::vector<std::string> args;
    if (FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
        std::string current;
        for (int c; (c = std::fgetc(f)) != EOF;) {
            if (c == 0) {
                args.push_back(std::move(current));
                current.clear();
            } else {
                current += char(c);
            }
        }
        std::fclose(f);
    }
    if (args.empty()) args.push_back("zelkchat");
    return args;
}

}  // namespace

Result<int> Builder::run(ApplicationContext context) && {
    // The program name is set before the application or any display code can read it.
    g_set_prgname("zelkchat");
    // Without the single-instance option the application is registered as non-unique, so every
    // process runs its own loop.
    const bool unique = static_cast<bool>(single_instance_);
    auto* app = new GtkApp(std::move(context), *this);  // lives as long as the process
    g_app = app;
    const GApplicationFlags flags =
        GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE | (unique ? 0 : G_APPLICATION_NON_UNIQUE));
    app->gapp = gtk_application_new(app->context().identifier.c_str(), flags);
    if (!app->gapp) return std::unexpected(std::string("cannot create the application"));

    GError* error = nullptr;
    // Registration on the session bus decides whether this process is the primary instance; a
    // failure ends run with the error text.
    if (!g_application_register(G_APPLICATION(app->gapp), nullptr, &error)) {
        std::string text = error ? error->message : "cannot register the application";
        if (error) g_error_free(error);
        return std::unexpected(text);
    }
    // In the remote case, g_application_run sends the arguments to the primary instance and
    // returns its status, which is ignored; this process returns 0.
    if (g_application_get_is_remote(G_APPLICATION(app->gapp))) {
        // A second instance: the command line goes to the running one, which
        // answers with 0; no display is opened here.
        auto args = own_arguments();
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        g_application_run(G_APPLICATION(app->gapp), int(args.size()), argv.data());
        return 0;
    }

    // Static, so the captureless signal callback can write to it.
    static std::string setup_error;
    g_signal_connect(app->gapp, "command-line",
                     to_callback(+[](GApplication* gapp, GApplicationCommandLine* cmdline, gpointer) -> int {
                         // The first signal is this process's own launch. The hold keeps the
                         // application running with no window open, and a failed start records its
                         // message, sets 101 and quits the loop.
                         if (!g_app->started) {
                             g_app->started = true;
                             g_application_hold(gapp);  // the host lives on with its window hidden
                             if (auto ok = g_app->start(); !ok) {
                                 setup_error = ok.error();
                                 g_app->exit_code = 101;
                                 g_application_quit(gapp);
                             }
                         } else {
                             g_app->second_instance(cmdline);
                         }
                         return 0;
                     }),
                     nullptr);

    // Only the program name is passed to the loop, so GApplication has no real arguments to parse
    // for this process.
    char* argv[] = {const_cast<char*>("zelkchat"), nullptr};
    // Set just before the loop starts, so an exit() during start or setup quits the loop instead
    // of ending the process.
    app->loop_running = true;
    const int status = g_application_run(G_APPLICATION(app->gapp), 1, argv);
    app->loop_running = false;
    if (!setup_error.empty()) return std::unexpected("setup failed: " + setup_error);
    // A nonzero loop status with no exit code set is an error. Otherwise run returns the code
    // given to exit(), or 0.
    if (status != 0 && app->exit_code == 0) return std::unexpected("the event loop ended with status " + std::to_string(status));
    return app->exit_code.load();
}

}  // namespace zelk::fw
