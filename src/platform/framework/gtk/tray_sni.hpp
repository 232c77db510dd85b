// The tray icon as a StatusNotifierItem on the session bus, with its menu
// exported over the D-Bus menu protocol (com.canonical.dbusmenu), written
// directly over GDBus. The item registers with the StatusNotifierWatcher
// whenever one owns its name, and again when a new one appears.
//
// Main thread only: every D-Bus callback arrives in the main context.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/framework/context.hpp"
#include "platform/framework/framework.hpp"
#include "platform/framework/tray_host.hpp"

namespace zelk::fw::gtk {

class StatusNotifierItem {
public:
    struct Callbacks {
        std::function<void(int x, int y)> activate;            // a primary click on the item
        std::function<void(const std::string& item_id)> menu;  // a menu item was chosen
        std::function<void()> host_changed;                    // the watcher came, went, took or refused the item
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
    struct MenuEntry {
        int id;  // 1, 2, ... in menu order; 0 is the root
        std::string item_id;
        std::string label;
        bool enabled;
    };

    void try_register();
    void emit_item_signal(const char* name);
    GVariant* item_property(const char* name);
    GVariant* menu_property(const char* name);
    GVariant* menu_item_properties(const MenuEntry* entry, GVariant* names_filter);
    GVariant* menu_layout(int parent);
    void item_method(const char* method, GVariant* params, GDBusMethodInvocation* invocation);
    void menu_method(const char* method, GVariant* params, GDBusMethodInvocation* invocation);
    const MenuEntry* entry(int id) const;

    static void on_item_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                               GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* on_item_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                      GError** error, gpointer self);
    static void on_menu_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                               GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* on_menu_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                      GError** error, gpointer self);

    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    guint item_object_ = 0;
    guint menu_object_ = 0;
    guint name_owner_ = 0;
    guint watcher_watch_ = 0;
    GCancellable* cancel_ = nullptr;
    std::string bus_name_;
    bool name_acquired_ = false;
    std::string id_;
    std::string title_;
    std::string tooltip_;
    Image icon_;
    std::vector<MenuEntry> entries_;
    std::uint32_t menu_revision_ = 1;
    bool menu_on_primary_ = false;
    Callbacks callbacks_;
    TrayHostState state_;
    bool watcher_known_ = false;
};

// Four bytes a pixel, RGBA with straight alpha, to the item's pixel format:
// ARGB in network byte order.
std::vector<std::uint8_t> rgba_to_network_argb(const Image& image);

}  // namespace zelk::fw::gtk
