// The application: start-up, the single-instance guard, the event loop and
// the hand-over between threads.
//
// One GtkApplication keyed by the application identifier gives the
// single-instance guard (a second process forwards its command line over the
// session bus and ends with 0 before it opens a display).
#include "platform/framework/gtk/gtk_app.hpp"

#include <cstdio>
#include <cstdlib>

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
    register_scheme();
    for (const WindowSettings& settings : context_.windows) create_window(settings);
    if (setup_) {
        if (auto ok = setup_(*this); !ok) return ok;
    }
    return {};
}

void GtkApp::second_instance(GApplicationCommandLine* cmdline) {
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(cmdline);
    if (second_instance_) second_instance_(*this, std::move(args), cwd ? cwd : "");
}

int GtkApp::on_command_line(GApplication* gapp, GApplicationCommandLine* cmdline, gpointer self) {
    auto& app = *static_cast<GtkApp*>(self);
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

Result<int> GtkApp::run() {
    const bool unique = static_cast<bool>(second_instance_);
    const GApplicationFlags flags =
        GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE | (unique ? 0 : G_APPLICATION_NON_UNIQUE));
    gapp_ = GRef<GtkApplication>(gtk_application_new(context_.identifier.c_str(), flags));
    if (!gapp_) return std::unexpected(std::string("cannot create the application"));
    GApplication* gapp = G_APPLICATION(gapp_.get());

    GErrorSlot error;
    if (!g_application_register(gapp, nullptr, error.out()))
        return std::unexpected(std::string(error.message("cannot register the application")));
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

    g_signal_connect(gapp, "command-line", to_callback(&GtkApp::on_command_line), this);
    char* argv[] = {const_cast<char*>("zelkchat"), nullptr};
    loop_running_ = true;
    const int status = g_application_run(gapp, 1, argv);
    loop_running_ = false;
    if (!setup_error_.empty()) return std::unexpected("setup failed: " + setup_error_);
    if (status != 0 && exit_code_ == 0) return std::unexpected("the event loop ended with status " + std::to_string(status));
    return exit_code_.load();
}

}  // namespace zelk::fw::gtk

namespace zelk::fw {

Result<int> Builder::run(ApplicationContext context) && {
    g_set_prgname("zelkchat");
    // Lives as long as the process: blocking work may still reach it.
    auto* app = new gtk::GtkApp(std::move(context), *this);
    return app->run();
}

}  // namespace zelk::fw
