// Desktop integration on Linux: links open through xdg-open, files are shown
// through the file manager's D-Bus interface (org.freedesktop.FileManager1),
// else their folder opens through xdg-open.
#include <gio/gio.h>

#include <cstdlib>
#include <memory>

#include "platform/glib/owned.hpp"
#include "platform/os/os.hpp"

namespace fs = std::filesystem;

namespace zelk::os {

namespace {

// One reveal under way: the file's address for the file manager, and the
// folder that opens instead when no file manager answers.
struct RevealJob {
    std::string uri;
    std::string folder;
};

void open_folder_instead(const RevealJob& job) { (void)start_detached("xdg-open", {job.folder}); }

void on_show_items_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<RevealJob> job(static_cast<RevealJob*>(data));
    glib::Error error;
    const glib::Variant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
    if (!reply) open_folder_instead(*job);
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<RevealJob> job(static_cast<RevealJob*>(data));
    glib::Error error;
    // The call below keeps its own reference to the connection.
    const auto bus = glib::Ref<GDBusConnection>::adopt(g_bus_get_finish(result, error.out()));
    if (!bus) {
        open_folder_instead(*job);
        return;
    }
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", job->uri.c_str());
    g_dbus_connection_call(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_show_items_reply, job.release());
}

// Whether the environment names a session bus at all (its address, or the
// per-user bus socket in the runtime folder).
bool session_bus_named() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    return runtime && *runtime && fs::exists(fs::path(runtime) / "bus", ec);
}

}  // namespace

Status open_url(const std::string& url) { return start_detached("xdg-open", {url}); }

// The file manager is asked over the session bus without waiting for its
// answer: the caller (the main thread) never blocks on it. The replies
// arrive in the main context, which the event loop runs.
Status reveal_in_file_manager(const fs::path& file) {
    const fs::path absolute = file.is_absolute() ? file : fs::absolute(file);
    const std::string folder = absolute.parent_path().string();
    if (!session_bus_named()) return start_detached("xdg-open", {folder});
    glib::Error error;
    const glib::Text uri(g_filename_to_uri(absolute.c_str(), nullptr, error.out()));
    if (!uri) return std::unexpected(std::string(glib::message(error, "cannot form the file address")));
    auto* job = new RevealJob{uri.get(), folder};
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus, data);
            return G_SOURCE_REMOVE;
        },
        job);
    return {};
}

}  // namespace zelk::os
