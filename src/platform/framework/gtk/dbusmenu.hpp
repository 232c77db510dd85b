// The tray icon's menu, exported on the session bus over the D-Bus menu
// protocol (com.canonical.dbusmenu) for the tray host to show. The menu is
// flat and fixed: the root (id 0) and one entry a menu item (ids 1, 2, ... in
// menu order). A click the host reports reaches `on_click` with the item's
// id, after the reply has gone out.
//
// Main thread only: every D-Bus callback arrives in the main context.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/framework/framework.hpp"
#include "platform/glib/owned.hpp"

namespace zelk::fw::gtk {

class DBusMenuExporter {
public:
    // Exports `menu` at `path` on `bus` (the exporter takes a reference).
    DBusMenuExporter(GDBusConnection* bus, const char* path, const Menu& menu,
                     std::function<void(const std::string& item_id)> on_click);
    ~DBusMenuExporter();
    DBusMenuExporter(const DBusMenuExporter&) = delete;
    DBusMenuExporter& operator=(const DBusMenuExporter&) = delete;

private:
    struct Entry {
        int id;  // 1, 2, ... in menu order; 0 is the root
        std::string item_id;
        std::string label;
        bool enabled;
    };

    const Entry* entry(int id) const;
    bool known(int id) const { return id == 0 || entry(id) != nullptr; }
    GVariant* item_properties(const Entry* entry, GVariant* names_filter);
    GVariant* layout(int parent);
    GVariant* property(const char* name);
    void method(const char* method, GVariant* params, GDBusMethodInvocation* invocation);
    void events(const char* method, GVariant* params, GDBusMethodInvocation* invocation);

    static void on_method(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                          GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                 GError** error, gpointer self);

    glib::Ref<GDBusConnection> bus_;
    glib::Ptr<GDBusNodeInfo, g_dbus_node_info_unref> node_;
    guint object_ = 0;
    std::vector<Entry> entries_;
    std::uint32_t revision_ = 1;
    std::function<void(const std::string&)> on_click_;
};

}  // namespace zelk::fw::gtk
