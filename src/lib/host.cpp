#include "lib/host.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "common/startup_timeline.hpp"
#include "config/app_config.hpp"
#include "lib/commands.hpp"
#include "lib/tray.hpp"
#include "lib/tray_blink.hpp"
#include "lib/window.hpp"
#include "updater/folder.hpp"
#include "updater/update_state.hpp"

extern const zelk::fw::EmbeddedAssetStore& zelk_embedded_assets();

namespace zelk::host {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
    std::optional<fw::ApplicationContext> context;
    bool failed = false;
};

// The configuration thread's body: builds the context, nothing else.
void build_context_thread_body(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->context = config::generate_context(zelk_embedded_assets());
    } catch (...) {
        job->failed = true;
    }
}

}  // namespace

zelk::Status run_on_thread_with_stack(std::size_t stack_bytes, void (*body)(void*), void* arg) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int err = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    struct Call {
        void (*body)(void*);
        void* arg;
    } call{body, arg};
    if (err == 0)
        err = pthread_create(
            &thread, &attr,
            [](void* p) -> void* {
                auto* c = static_cast<Call*>(p);
                c->body(c->arg);
                return nullptr;
            },
            &call);
    pthread_attr_destroy(&attr);
    if (err != 0) return std::unexpected(std::string(std::strerror(err)));
    pthread_join(thread, nullptr);
    return {};
}

zelk::Status setup_app(fw::App& app) {
    // The update-folder clean-up runs detached with the running version.
    const std::string version = app.context().version;
    try {
        std::thread([version] { updater::clean_update_dir(version); }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(std::string("failed to start the clean-up thread: ") + e.what());
    }
    ZELK_TIMELINE_MARK("setup: clean-up thread started");

    // The tray menu: show, hide, quit.
    std::vector<fw::MenuItem> items;
    for (const TrayMenuEntry& entry : kTrayMenu) {
        auto item = app.create_menu_item(std::string(entry.id), std::string(entry.label));
        if (!item) return std::unexpected(item.error());
        items.push_back(std::move(*item));
    }
    auto menu = app.create_menu(std::move(items));
    if (!menu) return std::unexpected(menu.error());

    // The tray icon `main`: that menu, no menu on a left click, and its handlers.
    fw::TrayIconOptions tray;
    tray.id = std::string(kTrayId);
    tray.menu = std::move(*menu);
    tray.menu_on_left_click = false;
    tray.tooltip = std::string(kTrayTooltip);
    tray.on_menu = handle_tray_menu_event;
    tray.on_icon = handle_tray_icon_event;

    // The tray-flashing state and the icon's image, only with a default window icon.
    if (const auto& icon = app.context().default_window_icon) {
        fw::Image owned = icon->to_owned();
        TrayBlinkState blink;
        blink.normal_icon = icon->to_owned();
        (void)app.manage(std::move(blink));  // an earlier registration stays
        tray.icon = std::move(owned);
    }

    // Create it; the framework keeps it under its id, the host keeps no handle.
    if (auto created = app.create_tray_icon(std::move(tray)); !created) return created;
    ZELK_TIMELINE_MARK("setup: tray icon created");

    // The remembered window size; failing to restore it leaves the configured one.
    restore_window_size(app);
    ZELK_TIMELINE_MARK("setup: window size restored");
    return {};
}

int run_app() {
    ZELK_TIMELINE_MARK("main");
    fw::Builder builder;
    builder.single_instance(on_second_instance);
    builder.notifications();
    builder.manage(updater::UpdateState{});
    builder.setup(setup_app);
    builder.on_window_event(on_window_event);
    builder.invoke_handler(invoke_handler);

    ContextJob job;
    if (auto started = run_on_thread_with_stack(kContextStack, build_context_thread_body, &job); !started) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", started.error().c_str());
        return 101;
    }
    if (job.failed || !job.context) {
        std::fprintf(stderr, "the generated application context failed during its creation (src/lib/host.cpp)\n");
        return 101;
    }

    auto code = std::move(builder).run(std::move(*job.context));
    if (!code) {
        std::fprintf(stderr, "error while running ZelkChat desktop app: %s\n", code.error().c_str());
        return 101;
    }
    return *code;
}

void run() {
    const int code = run_app();
    // End at once: detached workers (a download, the clean-up, a blink
    // thread) may still run, and must not meet torn-down static state.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace zelk::host
