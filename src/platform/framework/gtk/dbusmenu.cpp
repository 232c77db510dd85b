/*
 * Exports a flat menu on the session bus as the `com.canonical.dbusmenu` interface, so a desktop
 * tray can draw it and report clicks on it. The constructor numbers the items from 1 in menu
 * order, keeps 0 for the root, and registers an object whose vtable sends every call to `method`
 * and every property read to `property`. The layout and property queries are answered from the
 * numbered entries through `item_properties`. `Event` and `EventGroup` go through `events`, which
 * replies first, flushes the bus and only then passes each clicked item's id to `on_click`. The
 * destructor undoes the registration.
 */
#include "platform/framework/gtk/dbusmenu.hpp"

#include <span>
#include <string_view>

#include "platform/framework/dbusmenu_requests.hpp"

namespace zelk::fw::gtk {

namespace {

// Has to match the interface name inside `kIntrospection`, because the constructor looks the
// interface up there by this name.
constexpr const char* kInterface = "com.canonical.dbusmenu";

constexpr const char* kIntrospection = R"xml(<node>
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

// Whether `name` is wanted by a property-name filter (an empty one wants all).
bool wanted(GVariant* names, const char* name) {
    // A null filter, which `layout` and `GetProperty` pass, and an empty array both mean every
    // property is wanted.
    if (!names || g_variant_n_children(names) == 0) return true;
    GVariantIter it;
    const char* n = nullptr;
    g_variant_iter_init(&it, names);
    // "&s" borrows each name from the array instead of copying it.
    while (g_variant_iter_next(&it, "&s", &n))
        if (g_strcmp0(n, name) == 0) return true;
    return false;
}

// With an empty vector the result is an empty `ai`, which is how `EventGroup` reports that no ids
// were unknown.
GVariant* int_array(const std::vector<std::int32_t>& ids) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids.data(), ids.size(), sizeof(std::int32_t));
}

}  // namespace

DBusMenuExporter::DBusMenuExporter(GDBusConnection* bus, const char* path, const Menu& menu,
                                   std::function<void(const std::string&)> on_click)
    : bus_(glib::Ref<GDBusConnection>::borrow(bus)),
      node_(g_dbus_node_info_new_for_xml(kIntrospection, nullptr)),
      on_click_(std::move(on_click)) {
    int n = 0;
    // Ids start at 1 because 0 is the root; three items get 1, 2 and 3.
    for (const MenuItem& item : menu.items) entries_.push_back({++n, item.id, item.label, item.enabled});
    // Static because the registered object keeps a pointer to the table. There is no set-property
    // handler, so every property is read-only.
    static const GDBusInterfaceVTable vtable{on_method, on_property, nullptr, {}};
    // `this` is the user data of every call, so the object has to be unregistered, as the
    // destructor does, before the exporter goes away.
    object_ = g_dbus_connection_register_object(
        bus_.get(), path, g_dbus_node_info_lookup_interface(node_.get(), kInterface), &vtable, this, nullptr, nullptr);
}

DBusMenuExporter::~DBusMenuExporter() {
    if (object_) g_dbus_connection_unregister_object(bus_.get(), object_);
}

// A linear search; id 0 (the root) and unknown ids give nullptr.
const DBusMenuExporter::Entry* DBusMenuExporter::entry(int id) const {
    for (const Entry& e : entries_)
        if (e.id == id) return &e;
    return nullptr;
}

GVariant* DBusMenuExporter::item_properties(const Entry* e, GVariant* names) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    // A null entry is the root, which gets only "children-display" = "submenu". Items always
    // report "visible" as true.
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

// Only the root has children, each with an empty child list. Any other parent is answered with its
// own properties and no children, and the recursion depth is never looked at.
GVariant* DBusMenuExporter::layout(int parent) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (parent == 0) {
        for (const Entry& e : entries_)
            g_variant_builder_add(&children, "v",
                                  g_variant_new("(i@a{sv}@av)", e.id, item_properties(&e, nullptr),
                                                g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0)));
    }
    // `entry(0)` is null, so the root's properties come from the root branch of `item_properties`.
    return g_variant_new("(i@a{sv}@av)", parent, item_properties(entry(parent), nullptr),
                         g_variant_builder_end(&children));
}

GVariant* DBusMenuExporter::property(const char* name) {
    const std::string_view n(name);
    // Each value is newly built. Any other name gives nullptr, which `on_property` turns into an
    // error.
    if (n == "Version") return g_variant_new_uint32(3);
    if (n == "TextDirection") return g_variant_new_string("ltr");
    if (n == "Status") return g_variant_new_string("normal");
    if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
}

void DBusMenuExporter::method(const char* method, GVariant* params, GDBusMethodInvocation* invocation) {
    const std::string_view m(method);
    if (m == "GetLayout") {
        gint32 parent = 0, depth = 0;
        glib::Variant names;
        g_variant_get(params, "(ii@as)", &parent, &depth, names.out());
        // A parent that `known` rejects gets an InvalidArgs error instead of a layout.
        if (!known(parent)) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                  "no menu item %d", parent);
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", revision_, layout(parent)));
    } else if (m == "GetGroupProperties") {
        glib::Variant ids, names;
        g_variant_get(params, "(@ai@as)", ids.out(), names.out());
        gsize count = 0;
        // `count` is the number of int32 ids, not of bytes.
        const auto* list = static_cast<const gint32*>(g_variant_get_fixed_array(ids.get(), &count, sizeof(gint32)));
        GVariantBuilder out;
        g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
        // Which of the requested ids are answered is decided by `menu_ids_to_answer` from the list
        // and the entry count; each answer is filtered by the requested names.
        for (const std::int32_t id : menu_ids_to_answer(std::span(list, count), entries_.size()))
            g_variant_builder_add(&out, "(i@a{sv})", id, item_properties(entry(id), names.get()));
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
    } else if (m == "GetProperty") {
        gint32 id = 0;
        const char* name = nullptr;
        g_variant_get(params, "(i&s)", &id, &name);
        // The built dictionary is floating, so `sink` takes ownership of it before the lookup. An
        // unknown id or a property name the item lacks ends in the error below.
        glib::Variant props = known(id) ? glib::sink(item_properties(entry(id), nullptr)) : glib::Variant();
        glib::Variant value(props ? g_variant_lookup_value(props.get(), name, nullptr) : nullptr);
        if (!value) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                  "no property %s on menu item %d", name, id);
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value.get()));
    } else if (m == "Event" || m == "EventGroup") {
        events(method, params, invocation);
    } else if (m == "AboutToShow") {
        // The menu never changes before it is shown, so no update is ever asked for.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
        // Both lists are empty: no ids need an update and none are reported as errors.
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                      g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
        // Any other method name is refused as unknown.
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                              method);
    }
}

void DBusMenuExporter::events(const char* method, GVariant* params, GDBusMethodInvocation* invocation) {
    std::vector<bool> enabled;
    for (const Entry& e : entries_) enabled.push_back(e.enabled);
    // `MenuEvents` gets each entry's enabled flag in entry order and collects the clicks and
    // unknown ids from the events added to it.
    MenuEvents events(std::move(enabled));
    if (std::string_view(method) == "Event") {
        gint32 id = 0;
        const char* event_id = nullptr;
        glib::Variant data;
        guint32 timestamp = 0;
        g_variant_get(params, "(i&s@vu)", &id, &event_id, data.out(), &timestamp);
        events.add(id, event_id);
        // A single event on an unknown id fails the whole call; a known id gets an empty reply.
        if (!events.unknown_ids().empty())
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                  "no menu item %d", id);
        else g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
        glib::Variant list(g_variant_get_child_value(params, 0));
        GVariantIter it;
        g_variant_iter_init(&it, list.get());
        gint32 id = 0;
        const char* event_id = nullptr;
        GVariant* data = nullptr;
        guint32 timestamp = 0;
        while (g_variant_iter_loop(&it, "(i&svu)", &id, &event_id, &data, &timestamp)) events.add(id, event_id);
        // Unlike `Event`, a group with unknown ids still succeeds and lists those ids in its
        // reply.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", int_array(events.unknown_ids())));
    }
    // Every reply goes out before an item acts: one of them ends the process.
    g_dbus_connection_flush_sync(bus_.get(), nullptr, nullptr);
    std::vector<std::string> clicked;
    // Every clicked number is turned into its item's id string before any callback runs.
    for (const std::int32_t id : events.clicks()) clicked.push_back(entry(id)->item_id);
    for (const std::string& item_id : clicked)
        if (on_click_) on_click_(item_id);
}

void DBusMenuExporter::on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                 GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    // Dispatches to the exporter that was given as user data at registration.
    static_cast<DBusMenuExporter*>(self)->method(method, params, invocation);
}

GVariant* DBusMenuExporter::on_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                        GError** error, gpointer self) {
    GVariant* value = static_cast<DBusMenuExporter*>(self)->property(name);
    // A name that `property` does not know is reported as UnknownProperty, and null goes back to
    // GDBus.
    if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return value;
}

}  // namespace zelk::fw::gtk
