// The application: start-up, the single-instance guard, the event loop and
// the hand-over between threads.
//
// One GtkApplication keyed by the application identifier gives the
// single-instance guard (a second process forwards its command line over the
// session bus and ends with 0 before it opens a display). Beside it, a lock
// and a socket in the user's runtime folder do the same without a bus, and
// between a process that has a bus and one that has none.
#include "platform/framework/gtk/gtk_app.hpp"
#include "common/startup_timeline.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

namespace zelk::fw::gtk {

namespace {

// The process's own arguments, for the hand-over to a running instance.
std::vector<std::string> own_arguments() {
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

std::string working_folder() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
}

// Why no display could be opened, in the words a user can act on.
std::string no_display_reason() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!x11 || !*x11) && (!wayland || !*wayland))
        return "cannot open a display: neither DISPLAY nor WAYLAND_DISPLAY is set";
    std::string names;
    if (wayland && *wayland) names = std::string("WAYLAND_DISPLAY=") + wayland;
    if (x11 && *x11) names += (names.empty() ? "" : ", ") + std::string("DISPLAY=") + x11;
    return "cannot open a display (" + names + ")";
}

}  // namespace

GtkApp::GtkApp(ApplicationContext context, Builder& builder)
    : context_(std::move(context)),
      second_instance_(std::move(builder.second_instance_hook())),
      setup_(std::move(builder.setup_hook())),
      window_event_(std::move(builder.window_event_hook())),
      main_thread_(std::this_thread::get_id()),
      // Never freed: blocking work may still run when the process ends.
      runtime_(new TaskRuntime),
      bridge_(*this, std::move(builder.handler())) {
    states().merge_from(std::move(builder.states()));
}

void GtkApp::exit(int code) {
    exit_code_ = code;
    if (!loop_running_) {
        std::fflush(nullptr);
        std::_Exit(code);
    }
    post_to_main([this] { g_application_quit(G_APPLICATION(gapp_.get())); });
}

void GtkApp::spawn(std::function<void()> task) { runtime_->spawn(std::move(task)); }
void GtkApp::spawn_blocking(std::function<void()> work) { runtime_->spawn_blocking(std::move(work)); }

void GtkApp::run_on_main(const std::function<void()>& fn) {
    on_main([&] {
        fn();
        return 0;
    });
}

void GtkApp::post_to_main(std::function<void()> fn) {
    if (std::this_thread::get_id() == main_thread_) {
        fn();
        return;
    }
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
            std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
            (*f)();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)));
}

std::string GtkApp::engine_version() {
    return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
           std::to_string(webkit_get_micro_version());
}

Status GtkApp::start() {
    main_thread_checker_.check();
    ZELK_TIMELINE_MARK("event loop running");
    if (auto ok = prepare_web_context(); !ok) return ok;
    ZELK_TIMELINE_MARK("web context and extension");
    start_network_process();
    // The first widget's style loads the theme, which looks up the virtual
    // file system and so loads GIO's modules. Loading them now, before the
    // GL warm-up takes the dynamic loader for the driver, keeps the web view
    // from waiting for the whole driver to load while it is made. (The web
    // context is made before the warm-up starts for a like reason: the
    // engine's first start-up reserves address space, which waits while the
    // thread maps the driver in.)
    (void)g_vfs_get_default();
    ZELK_TIMELINE_MARK("GIO modules loaded");
    gl_warmup_.start();
    for (const WindowSettings& settings : context_.windows) create_window(settings);
    watch_first_paint();
    if (setup_) {
        ZELK_TIMELINE_MARK("setup hook starts");
        if (auto ok = setup_(*this); !ok) return ok;
        ZELK_TIMELINE_MARK("setup hook done");
    }
    return {};
}

// The engine's network process takes the longest to start, and the first
// page load waits for it. A question only it answers (the cookie policy,
// which is only read) starts it now, while the window and its web view are
// built. Only the primary instance gets here.
void GtkApp::start_network_process() {
    WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(web_context_.get());
    webkit_cookie_manager_get_accept_policy(
        webkit_website_data_manager_get_cookie_manager(data), nullptr,
        [](GObject* manager, GAsyncResult* result, gpointer) {
            webkit_cookie_manager_get_accept_policy_finish(WEBKIT_COOKIE_MANAGER(manager), result, nullptr);
            ZELK_TIMELINE_MARK("network process answered");
        },
        nullptr);
}

// ---- work that the first frame does not need -----------------------------------------

void GtkApp::after_first_paint(std::function<void()> work) {
    if (first_paint_done_) work();
    else deferred_.push_back(std::move(work));
}

namespace {

// A window that never paints (hidden, or a page that never arrives) holds
// the deferred work back no longer than this.
constexpr guint kFirstPaintLimitMs = 2000;

void on_first_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer committed) {
    if (event != WEBKIT_LOAD_COMMITTED || *static_cast<bool*>(committed)) return;
    *static_cast<bool*>(committed) = true;
    ZELK_TIMELINE_MARK("page committed");
}

gboolean run_deferred_source(gpointer self) {
    static_cast<GtkApp*>(self)->run_deferred();
    return G_SOURCE_REMOVE;
}

}  // namespace

// The first draw of a web view after its page committed is the first frame
// with the page's content; the deferred work runs when the loop is idle
// after it.
void GtkApp::watch_first_paint() {
    for (auto& [label, w] : windows_) {
        glib::connect(w->view, "load-changed", on_first_load_changed, &page_committed_);
        glib::connect(w->view, "draw", &GtkApp::on_first_draw, this, G_CONNECT_AFTER);
    }
    g_timeout_add(kFirstPaintLimitMs, run_deferred_source, this);
}

gboolean GtkApp::on_first_draw(GtkWidget*, cairo_t*, gpointer self) {
    auto& app = *static_cast<GtkApp*>(self);
    if (!app.page_committed_ || app.first_paint_seen_) return FALSE;
    app.first_paint_seen_ = true;
    ZELK_TIMELINE_MARK("first paint");
    g_idle_add(run_deferred_source, self);
    return FALSE;
}

void GtkApp::run_deferred() {
    if (first_paint_done_) return;
    first_paint_done_ = true;
    for (auto& [label, w] : windows_) {
        g_signal_handlers_disconnect_by_func(w->view, reinterpret_cast<gpointer>(on_first_draw), this);
        g_signal_handlers_disconnect_by_func(w->view, reinterpret_cast<gpointer>(on_first_load_changed),
                                             &page_committed_);
    }
    ZELK_TIMELINE_MARK("deferred work starts");
    gl_warmup_.finish();
    for (auto& work : std::exchange(deferred_, {})) work();
    ZELK_TIMELINE_MARK("deferred work done");
}

void GtkApp::second_instance(GApplicationCommandLine* cmdline) {
    main_thread_checker_.check();
    int argc = 0;
    glib::StrV argv(g_application_command_line_get_arguments(cmdline, &argc));
    std::vector<std::string> args(argv.get(), argv.get() + argc);
    const gchar* cwd = g_application_command_line_get_cwd(cmdline);
    if (second_instance_) second_instance_(*this, std::move(args), cwd ? cwd : "");
}

int GtkApp::on_command_line(GApplication* gapp, GApplicationCommandLine* cmdline, GtkApp* self) {
    GtkApp& app = *self;
    if (!app.started_) {
        app.started_ = true;
        g_application_hold(gapp);  // the host lives on with its window hidden
        if (auto ok = app.start(); !ok) {
            app.setup_error_ = ok.error();
            app.exit_code_ = 101;
            g_application_quit(gapp);
        }
    } else {
        app.second_instance(cmdline);
    }
    return 0;
}

bool GtkApp::hand_over_without_display() {
    const std::string& id = context_.identifier;
    if (auto bus = glib::Ref<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr))) {
        glib::Variant reply(g_dbus_connection_call_sync(
            bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", id.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
        gboolean owned = FALSE;
        if (reply) g_variant_get(reply.get(), "(b)", &owned);
        if (owned) {
            // A launcher never becomes the primary instance, so it needs no display.
            auto launcher = glib::Ref<GApplication>::adopt(g_application_new(
                id.c_str(), GApplicationFlags(G_APPLICATION_IS_LAUNCHER | G_APPLICATION_HANDLES_COMMAND_LINE)));
            auto args = own_arguments();
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            if (launcher && g_application_register(launcher.get(), nullptr, nullptr) &&
                g_application_run(launcher.get(), int(args.size()), argv.data()) == 0)
                return true;
        }
    }
    // Taking the socket guard here only tells whether a first instance holds
    // it; this process ends either way.
    const std::filesystem::path folder = g_get_user_runtime_dir();
    auto taken = os::InstanceSocket::acquire(folder, id, os::Handover{own_arguments(), working_folder()});
    return taken && taken->handed_over;
}

bool GtkApp::take_instance_socket() {
    const std::filesystem::path folder = g_get_user_runtime_dir();
    auto taken =
        os::InstanceSocket::acquire(folder, context_.identifier, os::Handover{own_arguments(), working_folder()});
    if (!taken) {
        // With a bus the guard above still holds; without one, say why a
        // second start may not find this one.
        if (!g_application_get_dbus_connection(G_APPLICATION(gapp_.get())))
            std::fprintf(stderr, "zelkchat: no single-instance guard without a session bus: %s\n",
                         taken.error().c_str());
        return false;
    }
    if (taken->handed_over) return true;
    if (!taken->handover_error.empty()) {
        handover_error_ = taken->handover_error;
        return false;
    }
    instance_socket_ = std::move(taken->primary);
    // Read on the guard's own thread: only whole, checked hand-overs reach
    // the main thread, so a peer that sends nothing holds nothing up.
    instance_socket_->serve([this](os::Handover handover) {
        post_to_main([this, handover = std::move(handover)]() mutable {
            if (started_ && second_instance_)
                second_instance_(*this, std::move(handover.args), std::move(handover.cwd));
        });
    });
    return false;
}

Result<int> GtkApp::run() {
    const bool unique = static_cast<bool>(second_instance_);
    // The display is opened first, so that a missing one is a start-up
    // failure with our own text rather than the toolkit ending the process
    // while the application registers. A second start without a display
    // still hands over to a running instance.
    if (!gtk_init_check(nullptr, nullptr)) {
        if (unique && hand_over_without_display()) return 0;
        return std::unexpected(no_display_reason());
    }
    ZELK_TIMELINE_MARK("GTK initialised");
    const GApplicationFlags flags =
        GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE | (unique ? 0 : G_APPLICATION_NON_UNIQUE));
    gapp_ = glib::Ref<GtkApplication>::adopt(gtk_application_new(context_.identifier.c_str(), flags));
    if (!gapp_) return std::unexpected(std::string("cannot create the application"));
    GApplication* gapp = G_APPLICATION(gapp_.get());

    glib::Error error;
    // The application ships no resources of its own: without a base path,
    // registering does not load the icon theme to look for them.
    g_application_set_resource_base_path(gapp, nullptr);
    if (!g_application_register(gapp, nullptr, error.out()))
        return std::unexpected(std::string(glib::message(error, "cannot register the application")));
    if (g_application_get_is_remote(gapp)) {
        // A second instance: the command line goes to the running one, which
        // answers with 0; no display is opened here.
        auto args = own_arguments();
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        g_application_run(gapp, int(args.size()), argv.data());
        return 0;
    }
    ZELK_TIMELINE_MARK("single-instance guard: application registered");
    if (unique && take_instance_socket()) return 0;
    ZELK_TIMELINE_MARK("single-instance guard: socket");
    if (!handover_error_.empty())
        return std::unexpected("another instance is running but did not take the command line: " + handover_error_);

    glib::connect(gapp, "command-line", &GtkApp::on_command_line, this);
    char* argv[] = {const_cast<char*>("zelkchat"), nullptr};
    loop_running_ = true;
    const int status = g_application_run(gapp, 1, argv);
    loop_running_ = false;
    // A loop that ended before the first frame (a failed setup, an early
    // quit) must not leave the driver loading while the process ends.
    gl_warmup_.finish();
    if (!setup_error_.empty()) return std::unexpected("setup failed: " + setup_error_);
    if (status != 0 && exit_code_ == 0)
        return std::unexpected("the event loop ended with status " + std::to_string(status));
    return exit_code_.load();
}

}  // namespace zelk::fw::gtk

namespace zelk::fw {

Result<int> Builder::run(ApplicationContext context) && {
    g_set_prgname("zelkchat");
    // The single-instance guard registers on the session bus; the connection
    // to it is made on GLib's worker thread while the display opens.
    if (second_instance_hook()) g_bus_get(G_BUS_TYPE_SESSION, nullptr, nullptr, nullptr);
    // The font map reads the font configuration on a thread of its own; the
    // web view waits for it when the page starts loading, so it starts now.
    (void)pango_cairo_font_map_get_default();
    // Lives as long as the process: blocking work may still reach it.
    auto* app = new gtk::GtkApp(std::move(context), *this);
    return app->run();
}

}  // namespace zelk::fw
