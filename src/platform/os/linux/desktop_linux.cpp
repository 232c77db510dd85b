// Desktop integration on Linux: links open through xdg-open, files are shown
// through the file manager's D-Bus interface (org.freedesktop.FileManager1),
// else their folder opens through xdg-open.
#include <gio/gio.h>

#include "platform/os/os.hpp"

namespace zelk::os {

namespace {

// Asks the session's file manager to show `file` selected. Fails when there
// is no session bus or no file manager answers.
Status show_items(const fs::path& file) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::string text = error ? error->message : "no session bus";
        g_clear_error(&error);
        return std::unexpected(text);
    }
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error);
    if (!uri) {
        std::string text = error ? error->message : "cannot form the file address";
        g_clear_error(&error);
        g_object_unref(bus);
        return std::unexpected(text);
    }
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri);
    g_free(uri);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        std::string text = error ? error->message : "the file manager did not answer";
        g_clear_error(&error);
        return std::unexpected(text);
    }
    g_variant_unref(reply);
    return {};
}

}  // namespace

Status open_url(const std::string& url) { return start_detached("xdg-open", {url}); }

Status reveal_in_file_manager(const fs::path& file) {
    const fs::path absolute = file.is_absolute() ? file : fs::absolute(file);
    if (show_items(absolute)) return {};
    return start_detached("xdg-open", {absolute.parent_path().string()});
}

}  // namespace zelk::os
