// The tray icon as a StatusNotifierItem on the session bus, with its menu
// exported beside it (dbusmenu.hpp), written directly over GDBus. The item
// registers with the StatusNotifierWatcher whenever one owns its name, and
// again when a new one appears; it follows whether a tray host is registered
// with that watcher, since without one nothing shows the item.
//
// Main thread only: every D-Bus callback arrives in the main context.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/framework/context.hpp"
#include "platform/framework/framework.hpp"
#include "platform/framework/gtk/dbusmenu.hpp"
#include "platform/framework/tray_host.hpp"
#include "platform/glib/owned.hpp"

namespace zelk::fw::gtk {

class StatusNotifierItem {
public:
    struct Callbacks {
        std::function<void(int x, int y)> activate;            // a primary click on the item
        std::function<void(const std::string& item_id)> menu;  // a menu item was chosen
        // The watcher came or went, took or refused the item, or its tray
        // hosts came or went.
        std::function<void()> host_changed;
    };

    // `bus` is the session bus; the item takes a reference to it. With
    // `menu_on_primary`, a primary click opens the menu instead of activating.
    StatusNotifierItem(GDBusConnection* bus, std::string id, std::string title, std::string tooltip, const Menu& menu,
                       bool menu_on_primary, Callbacks callbacks);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    void set_icon(const Image& image);
    void set_tooltip(std::string tooltip);

    // The watcher's part of the tray state (the XEmbed part stays false).
    TrayHostState state() const { return state_; }
    // Whether the bus has said yet if a watcher runs.
    bool watcher_known() const { return watcher_known_; }
    const std::string& bus_name() const { return bus_name_; }

private:
    void watcher_appeared();
    void watcher_vanished();
    void try_register();
    // Asks the watcher whether a tray host is registered with it.
    void query_host();
    void changed() {
        if (callbacks_.host_changed) callbacks_.host_changed();
    }
    void emit_item_signal(const char* name);
    GVariant* item_property(const char* name);
    void item_method(const char* method, GVariant* params, GDBusMethodInvocation* invocation);

    static void on_item_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                               GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* on_item_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                      GError** error, gpointer self);

    glib::Ref<GDBusConnection> bus_;
    glib::Ptr<GDBusNodeInfo, g_dbus_node_info_unref> node_;
    glib::Ref<GCancellable> cancel_;
    guint item_object_ = 0;
    guint name_owner_ = 0;
    guint watcher_watch_ = 0;
    guint host_signals_ = 0;
    std::unique_ptr<DBusMenuExporter> menu_;
    std::string bus_name_;
    bool name_acquired_ = false;
    std::string id_;
    std::string title_;
    std::string tooltip_;
    Image icon_;
    bool menu_on_primary_ = false;
    Callbacks callbacks_;
    TrayHostState state_;
    bool watcher_known_ = false;
    // Counts the watchers seen, so that an answer from one that has gone
    // since is not taken for the present one's.
    unsigned watcher_generation_ = 0;
};

// Four bytes a pixel, RGBA with straight alpha, to the item's pixel format:
// ARGB in network byte order.
std::vector<std::uint8_t> rgba_to_network_argb(const Image& image);

}  // namespace zelk::fw::gtk
