// Desktop integration on Linux: links open through xdg-open, files are shown
// through the file manager's D-Bus interface (org.freedesktop.FileManager1),
// else their folder opens through xdg-open.
#include <gio/gio.h>

#include <cstdlib>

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

void open_folder_instead(RevealJob* job) {
    (void)start_detached("xdg-open", {job->folder});
    delete job;
}

void on_show_items_reply(GObject* source, GAsyncResult* result, gpointer data) {
    auto* job = static_cast<RevealJob*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
        g_clear_error(&error);
        open_folder_instead(job);
        return;
    }
    g_variant_unref(reply);
    delete job;
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer data) {
    auto* job = static_cast<RevealJob*>(data);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus) {
        g_clear_error(&error);
        open_folder_instead(job);
        return;
    }
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", job->uri.c_str());
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_show_items_reply, job);
    g_object_unref(bus);  // the call keeps its own reference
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
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, &error);
    if (!uri) {
        std::string text = error ? error->message : "cannot form the file address";
        g_clear_error(&error);
        return std::unexpected(text);
    }
    auto* job = new RevealJob{uri, folder};
    g_free(uri);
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
