#include "platform/framework/gtk/tray_sni.hpp"

#include <unistd.h>

#include <atomic>

namespace zelk::fw::gtk {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

GVariant* pixmaps(const Image& image) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    if (image.width > 0 && image.height > 0) {
        const auto argb = rgba_to_network_argb(image);
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        g_variant_builder_add(&list, "(ii@ay)", gint32(image.width), gint32(image.height), bytes);
    }
    return g_variant_builder_end(&list);
}

GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Whether `name` is wanted by a property-name filter (an empty one wants all).
bool wanted(GVariant* names, const char* name) {
    if (!names || g_variant_n_children(names) == 0) return true;
    GVariantIter it;
    const char* n = nullptr;
    g_variant_iter_init(&it, names);
    while (g_variant_iter_next(&it, "&s", &n))
        if (g_strcmp0(n, name) == 0) return true;
    return false;
}

std::atomic<int> g_item_count{0};

}  // namespace

std::vector<std::uint8_t> rgba_to_network_argb(const Image& image) {
    std::vector<std::uint8_t> out;
    const std::size_t pixels = std::size_t(image.width) * image.height;
    if (image.rgba.size() != pixels * 4) return out;
    out.resize(pixels * 4);
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* p = &image.rgba[i * 4];
        out[i * 4 + 0] = p[3];
        out[i * 4 + 1] = p[0];
        out[i * 4 + 2] = p[1];
        out[i * 4 + 3] = p[2];
    }
    return out;
}

StatusNotifierItem::StatusNotifierItem(GDBusConnection* bus, std::string id, std::string title, std::string tooltip,
                                       const Menu& menu, bool menu_on_primary, Callbacks callbacks)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      cancel_(g_cancellable_new()),
      id_(std::move(id)),
      title_(std::move(title)),
      tooltip_(std::move(tooltip)),
      menu_on_primary_(menu_on_primary),
      callbacks_(std::move(callbacks)) {
    int n = 0;
    for (const MenuItem& item : menu.items) entries_.push_back({++n, item.id, item.label, item.enabled});

    node_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable item_vtable{on_item_method, on_item_property, nullptr, {}};
    static const GDBusInterfaceVTable menu_vtable{on_menu_method, on_menu_property, nullptr, {}};
    item_object_ =
        g_dbus_connection_register_object(bus_, kItemPath, g_dbus_node_info_lookup_interface(node_, kItemInterface),
                                          &item_vtable, this, nullptr, nullptr);
    menu_object_ =
        g_dbus_connection_register_object(bus_, kMenuPath, g_dbus_node_info_lookup_interface(node_, kMenuInterface),
                                          &menu_vtable, this, nullptr, nullptr);

    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++g_item_count);
    name_owner_ = g_bus_own_name_on_connection(
        bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer p) {
            auto* self = static_cast<StatusNotifierItem*>(p);
            self->name_acquired_ = true;
            self->try_register();
        },
        [](GDBusConnection*, const char*, gpointer p) { static_cast<StatusNotifierItem*>(p)->name_acquired_ = false; },
        this, nullptr);
    watcher_watch_ = g_bus_watch_name_on_connection(
        bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, gpointer p) {
            auto* self = static_cast<StatusNotifierItem*>(p);
            self->state_ = {true, false, false, false};
            self->watcher_known_ = true;
            self->try_register();
            if (self->callbacks_.host_changed) self->callbacks_.host_changed();
        },
        [](GDBusConnection*, const char*, gpointer p) {
            auto* self = static_cast<StatusNotifierItem*>(p);
            self->state_ = {};
            self->watcher_known_ = true;
            if (self->callbacks_.host_changed) self->callbacks_.host_changed();
        },
        this, nullptr);
}

StatusNotifierItem::~StatusNotifierItem() {
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
    if (watcher_watch_) g_bus_unwatch_name(watcher_watch_);
    if (name_owner_) g_bus_unown_name(name_owner_);
    if (item_object_) g_dbus_connection_unregister_object(bus_, item_object_);
    if (menu_object_) g_dbus_connection_unregister_object(bus_, menu_object_);
    if (node_) g_dbus_node_info_unref(node_);
    g_object_unref(bus_);
}

void StatusNotifierItem::try_register() {
    if (!name_acquired_ || !state_.watcher_present || state_.item_registered) return;
    g_dbus_connection_call(
        bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel_,
        [](GObject* source, GAsyncResult* result, gpointer p) {
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (!reply && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                g_error_free(error);
                return;  // the item is gone
            }
            auto* self = static_cast<StatusNotifierItem*>(p);
            if (reply) {
                g_variant_unref(reply);
                if (self->state_.watcher_present) self->state_.item_registered = true;
            } else {
                g_error_free(error);
                if (self->state_.watcher_present) self->state_.item_refused = true;
            }
            if (self->callbacks_.host_changed) self->callbacks_.host_changed();
        },
        this);
}

void StatusNotifierItem::emit_item_signal(const char* name) {
    g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, name, nullptr, nullptr);
}

void StatusNotifierItem::set_icon(const Image& image) {
    icon_ = image;
    emit_item_signal("NewIcon");
}

void StatusNotifierItem::set_tooltip(std::string tooltip) {
    tooltip_ = std::move(tooltip);
    emit_item_signal("NewToolTip");
}

GVariant* StatusNotifierItem::item_property(const char* name) {
    const std::string_view n(name);
    if (n == "Category") return g_variant_new_string("Communications");
    if (n == "Id") return g_variant_new_string(id_.c_str());
    if (n == "Title") return g_variant_new_string(title_.c_str());
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconName" || n == "IconThemePath" || n == "OverlayIconName" || n == "AttentionIconName" ||
        n == "AttentionMovieName")
        return g_variant_new_string("");
    if (n == "IconPixmap") return pixmaps(icon_);
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return no_pixmaps();
    if (n == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), tooltip_.c_str(), "");
    // Normally a primary click activates the item and the menu comes with
    // the secondary button.
    if (n == "ItemIsMenu") return g_variant_new_boolean(menu_on_primary_);
    if (n == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
}

void StatusNotifierItem::item_method(const char* method, GVariant* params, GDBusMethodInvocation* invocation) {
    const std::string_view m(method);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (m == "Activate") {
        gint32 x = 0, y = 0;
        g_variant_get(params, "(ii)", &x, &y);
        if (callbacks_.activate) callbacks_.activate(x, y);
    }
    // ContextMenu: the host shows the exported menu itself. SecondaryActivate
    // and Scroll do nothing, as a middle click and the wheel do nothing on
    // the XEmbed icon.
}

const StatusNotifierItem::MenuEntry* StatusNotifierItem::entry(int id) const {
    for (const MenuEntry& e : entries_)
        if (e.id == id) return &e;
    return nullptr;
}

GVariant* StatusNotifierItem::menu_item_properties(const MenuEntry* e, GVariant* names) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (!e) {
        if (wanted(names, "children-display"))
            g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else {
        if (wanted(names, "label"))
            g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(e->label.c_str()));
        if (wanted(names, "enabled"))
            g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(e->enabled));
        if (wanted(names, "visible")) g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&props);
}

GVariant* StatusNotifierItem::menu_layout(int parent) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (parent == 0) {
        for (const MenuEntry& e : entries_)
            g_variant_builder_add(&children, "v",
                                  g_variant_new("(i@a{sv}@av)", e.id, menu_item_properties(&e, nullptr),
                                                g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0)));
    }
    return g_variant_new("(i@a{sv}@av)", parent, menu_item_properties(entry(parent), nullptr),
                         g_variant_builder_end(&children));
}

GVariant* StatusNotifierItem::menu_property(const char* name) {
    const std::string_view n(name);
    if (n == "Version") return g_variant_new_uint32(3);
    if (n == "TextDirection") return g_variant_new_string("ltr");
    if (n == "Status") return g_variant_new_string("normal");
    if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
}

void StatusNotifierItem::menu_method(const char* method, GVariant* params, GDBusMethodInvocation* invocation) {
    const std::string_view m(method);
    auto known = [this](int id) { return id == 0 || entry(id) != nullptr; };
    if (m == "GetLayout") {
        gint32 parent = 0, depth = 0;
        GVariant* names = nullptr;
        g_variant_get(params, "(ii@as)", &parent, &depth, &names);
        g_variant_unref(names);
        if (!known(parent)) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                  "no menu item %d", parent);
            return;
        }
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(u@(ia{sv}av))", menu_revision_, menu_layout(parent)));
    } else if (m == "GetGroupProperties") {
        GVariant* ids = nullptr;
        GVariant* names = nullptr;
        g_variant_get(params, "(@ai@as)", &ids, &names);
        GVariantBuilder out;
        g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
        gsize count = 0;
        const gint32* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
        for (gsize i = 0; i < count; ++i)
            if (known(list[i]))
                g_variant_builder_add(&out, "(i@a{sv})", list[i], menu_item_properties(entry(list[i]), names));
        g_variant_unref(ids);
        g_variant_unref(names);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
    } else if (m == "GetProperty") {
        gint32 id = 0;
        const char* name = nullptr;
        g_variant_get(params, "(i&s)", &id, &name);
        GVariant* props = known(id) ? menu_item_properties(entry(id), nullptr) : nullptr;
        GVariant* value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
        if (props) g_variant_unref(g_variant_ref_sink(props));
        if (!value) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                  "no property %s on menu item %d", name, id);
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        g_variant_unref(value);
    } else if (m == "Event" || m == "EventGroup") {
        // Every reply goes out before an item acts: `quit` ends the process.
        std::vector<std::string> clicked;
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        auto take = [&](gint32 id, const char* event_id) {
            const MenuEntry* e = entry(id);
            if (!e && id != 0) {
                g_variant_builder_add(&errors, "i", id);
                return;
            }
            if (e && e->enabled && g_strcmp0(event_id, "clicked") == 0) clicked.push_back(e->item_id);
        };
        if (m == "Event") {
            gint32 id = 0;
            const char* event_id = nullptr;
            GVariant* data = nullptr;
            guint32 timestamp = 0;
            g_variant_get(params, "(i&s@vu)", &id, &event_id, &data, &timestamp);
            take(id, event_id);
            g_variant_unref(data);
            GVariant* errs = g_variant_builder_end(&errors);
            const bool bad = g_variant_n_children(errs) > 0;
            g_variant_unref(g_variant_ref_sink(errs));
            if (bad)
                g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                      "no menu item %d", id);
            else g_dbus_method_invocation_return_value(invocation, nullptr);
        } else {
            GVariantIter* it = nullptr;
            g_variant_get(params, "(a(isvu))", &it);
            gint32 id = 0;
            const char* event_id = nullptr;
            GVariant* data = nullptr;
            guint32 timestamp = 0;
            while (g_variant_iter_loop(it, "(i&svu)", &id, &event_id, &data, &timestamp)) take(id, event_id);
            g_variant_iter_free(it);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
        }
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
        for (const std::string& id : clicked)
            if (callbacks_.menu) callbacks_.menu(id);
    } else if (m == "AboutToShow") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                      g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                              method);
    }
}

void StatusNotifierItem::on_item_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<StatusNotifierItem*>(self)->item_method(method, params, invocation);
}

GVariant* StatusNotifierItem::on_item_property(GDBusConnection*, const char*, const char*, const char*,
                                               const char* name, GError** error, gpointer self) {
    GVariant* value = static_cast<StatusNotifierItem*>(self)->item_property(name);
    if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return value;
}

void StatusNotifierItem::on_menu_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<StatusNotifierItem*>(self)->menu_method(method, params, invocation);
}

GVariant* StatusNotifierItem::on_menu_property(GDBusConnection*, const char*, const char*, const char*,
                                               const char* name, GError** error, gpointer self) {
    GVariant* value = static_cast<StatusNotifierItem*>(self)->menu_property(name);
    if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return value;
}

}  // namespace zelk::fw::gtk
