// The desktop framework on GTK 3 and WebKitGTK 4.1: the application object
// shared by the files of this folder, one concern a file.
//   application.cpp    start-up, single instance, the event loop, threads
//   window.cpp         native windows and their window events
//   webview.cpp        the web view, the asset scheme, the bridge's message plumbing
//   web_extension.cpp  the bridge's native channel inside the web process (a
//                      module of its own, loaded by the engine)
//   tray.cpp           tray icons and their menus: a StatusNotifierItem
//                      (tray_sni.cpp, its menu in dbusmenu.cpp) where a
//                      watcher runs, else XEmbed
//   resize_frame.cpp   resize edges of a frameless window
//   notifications.cpp  desktop notifications
// What the framework operations do lives apart from the toolkit, in
// ../operations.cpp; the bridge's framing and checks in ../bridge.cpp.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "platform/framework/bridge.hpp"
#include "platform/framework/cookie_jar.hpp"
#include "platform/framework/framework.hpp"
#include "platform/framework/gtk/gl_warmup.hpp"
#include "platform/framework/gtk/tray_sni.hpp"
#include "platform/framework/task_runtime.hpp"
#include "platform/framework/thread_checker.hpp"
#include "platform/framework/web_policy.hpp"
#include "platform/framework/window_port.hpp"
#include "platform/os/linux/instance_socket.hpp"
#include "platform/glib/owned.hpp"

namespace zelk::fw::gtk {


// A pixbuf of an RGBA image, or null for an image whose size does not match.
glib::Ref<GdkPixbuf> make_pixbuf(const Image& image);

class GtkApp;

// One native window with the web view it holds (window.cpp, webview.cpp).
class GtkWindowRec final : public WindowPort {
public:
    GtkWindowRec(GtkApp& app, std::string label) : app_(app), label_(std::move(label)) {}

    const std::string& label() const override { return label_; }
    void start_dragging() override;
    void minimize() override;
    void toggle_maximize() override;
    bool offer_close() override;
    void destroy() override;
    void set_urgent(bool urgent) override;
    WindowFlags flags() override;
    PixelSize inner_size() override;
    PixelSize outer_size() override;
    PixelPoint inner_position() override;
    PixelPoint outer_position() override;
    int scale_factor() override;
    std::string title() override;
    bool prefers_dark_theme() override;
    std::optional<MonitorInfo> current_monitor() override;
    std::optional<MonitorInfo> primary_monitor() override;
    std::vector<MonitorInfo> monitors() override;
    std::optional<MonitorInfo> monitor_at(PixelPoint point) override;
    PixelPoint cursor_position() override;

    GtkApp& app_;
    std::string label_;
    GtkWindow* window = nullptr;    // owned by GTK's toplevel list until destroyed
    WebKitWebView* view = nullptr;  // a child of `window`
    std::string start_url;          // the page the view opens, and opens again after its web process ended
    ReloadBudget reloads;           // how often it may do that
    bool showing_error = false;     // the reloads are spent and an error text is shown
    std::uint32_t last_width = 0;
    std::uint32_t last_height = 0;
};

// One tray icon: offered as a StatusNotifierItem on the session bus, and as
// an XEmbed icon only while no watcher takes the item (tray.cpp). Its
// signal handlers are handed the record; it lives as long as the application.
struct GtkTrayRec {
    GtkApp* app = nullptr;
    std::string id;
    glib::Ref<GtkStatusIcon> icon;  // the XEmbed icon, while wanted
    glib::Ref<GtkWidget> menu;
    std::vector<std::pair<GtkWidget*, std::string>> menu_items;  // each item of `menu` with its id
    TrayIconOptions options;
    std::unique_ptr<StatusNotifierItem> item;  // with a session bus
    std::string tooltip;
    std::optional<Image> image;
    bool shown = false;  // last known: some tray shows it
};

class GtkApp final : public App, public BridgeHost {
public:
    GtkApp(ApplicationContext context, Builder& builder);

    // ---- App ----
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

    // ---- BridgeHost ----
    App& app() override { return *this; }
    WindowPort* find_window(std::string_view label) override { return window_rec(label); }  // checks its thread
    std::vector<std::string> window_labels() override;
    Status emit_to(std::string_view label, std::string_view event, const Json& payload) override;
    std::string engine_version() override;
    void post_to_main(std::function<void()> fn) override;

    // ---- application.cpp ----
    // Registers the application; for a second instance hands the command
    // line over and answers 0 without opening a display.
    Result<int> run();

    // Runs the work deferred by after_first_paint, once; main thread only.
    void run_deferred();

    // ---- window.cpp ---- (main thread only, as is everything below that
    // does not say otherwise; debug builds check it)
    void create_window(const WindowSettings& settings);
    GtkWindowRec* window_rec(std::string_view label);
    void window_event(GtkWindowRec& w, WindowEvent& event) {
        if (window_event_) window_event_(*this, w.label(), event);
    }
    void window_destroyed(GtkWindowRec& rec);

    // ---- webview.cpp ----
    // The asset scheme, the bridge's web-process extension, and no download
    // the engine starts by itself. Fails when the extension is missing.
    Status prepare_web_context();
    // Creates the web view of `w` (with the bridge) inside its window.
    void create_web_view(GtkWindowRec& w, const WindowSettings& settings);
    void load_start_page(GtkWindowRec& w, const WindowSettings& settings);
    void serve_scheme(WebKitURISchemeRequest* request);
    // A message from the web process of `view`; true when it was the bridge's.
    bool on_user_message(WebKitWebView* view, WebKitUserMessage* message);
    GtkWindowRec* window_of_view(WebKitWebView* view);
    // The web process of `view` ended: its page starts again, within the budget.
    void web_process_ended(WebKitWebView* view);
    // Initialisation data for a new web process: the store's cookies.
    GVariant* web_process_data() const;
    const std::string& web_extension_dir() const { return web_extension_dir_; }

    // Runs `fn` on the main thread and waits for its result; at once there.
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

    Bridge& bridge() { return bridge_; }

    // ---- tray.cpp ----
    void on_menu_item(GtkTrayRec& tray, const std::string& item);
    bool on_tray_button(GtkTrayRec& tray, GtkStatusIcon* icon, GdkEventButton* ev);
    // Offers or withdraws the XEmbed icon after a tray host came or went.
    void update_tray_host(GtkTrayRec& tray);

private:
    Status start();
    void start_network_process();
    // Work that the first frame of the page does not need (offering the tray
    // icon) waits until the loop is idle after that frame; main thread only.
    void after_first_paint(std::function<void()> work);
    void watch_first_paint();
    static gboolean on_first_draw(GtkWidget* view, cairo_t* cr, gpointer self);
    void second_instance(GApplicationCommandLine* cmdline);
    // The guard's fallback without a session bus; true when this process
    // handed its command line over and is to end with 0.
    bool take_instance_socket();
    // Without a display: hands the command line to a running instance over
    // the bus or the socket; false when none runs.
    bool hand_over_without_display();
    static int on_command_line(GApplication* gapp, GApplicationCommandLine* cmdline, GtkApp* self);

    template <class F>
    Status with_window(std::string_view label, F&& fn) {
        return on_main([&]() -> Status {
            GtkWindowRec* w = window_rec(label);
            if (!w) return std::unexpected(std::string(kWindowNotFound));
            fn(*w);
            return {};
        });
    }

    // tray.cpp
    void create_status_icon(GtkTrayRec& rec);
    // Offers the tray icon to a StatusNotifierWatcher, or as an XEmbed icon.
    void offer_tray_icon(GtkTrayRec& rec);

    // webview.cpp
    void deliver_event(GtkWindowRec& w, std::string_view event, const std::string& event_text);
    void set_store_cookie(std::string_view message);
    void save_store_cookies();

    ApplicationContext context_;
    SecondInstanceHook second_instance_;
    SetupHook setup_;
    WindowEventHook window_event_;
    std::thread::id main_thread_;
    ThreadChecker main_thread_checker_;  // in debug builds: "main thread only" holds
    TaskRuntime* runtime_;
    Bridge bridge_;
    glib::Ref<GtkApplication> gapp_;
    std::atomic<int> exit_code_{0};
    std::atomic<bool> loop_running_{false};
    bool started_ = false;
    bool page_committed_ = false;
    bool first_paint_seen_ = false;
    bool first_paint_done_ = false;
    std::vector<std::function<void()>> deferred_;
    GlWarmup gl_warmup_;
    std::string setup_error_;
    std::string web_extension_dir_;  // where the bridge's web-process extension is
    glib::Ref<WebKitWebContext> web_context_;
    CookieJar store_cookies_;         // document.cookie of the store's documents
    std::string store_cookie_file_;   // where they are kept between runs (empty: nowhere)
    std::string saved_store_cookies_;  // what that file holds
    std::unique_ptr<os::InstanceSocket> instance_socket_;
    std::string handover_error_;
    std::map<std::string, std::unique_ptr<GtkWindowRec>, std::less<>> windows_;
    std::map<std::string, GtkTrayRec, std::less<>> trays_;
};

}  // namespace zelk::fw::gtk
