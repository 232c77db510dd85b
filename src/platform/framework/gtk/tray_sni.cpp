// The tray icon as a StatusNotifierItem. The item owns a bus name of its own
// ("org.kde.StatusNotifierItem-<pid>-<n>"), serves the item interface at
// /StatusNotifierItem and its menu at /MenuBar, and registers that name with
// the StatusNotifierWatcher each time a watcher owns the watcher's name. The
// watcher's answer, and whether a tray host is registered with it, make up
// the item's part of the tray state (tray_host.hpp); every change of it goes
// to the `host_changed` callback, which decides between this item, an XEmbed
// icon and neither.
#include "platform/framework/gtk/tray_sni.hpp"

#include <unistd.h>

#include <atomic>

namespace zelk::fw::gtk {

namespace {

// Object paths where the item and its menu are served; the Menu property gives hosts kMenuPath.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// The watcher's well-known name also serves as the interface name for its method calls and as the
// sender and interface of the signal subscription.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// Description used to register the item object; only the item interface is looked up from it,
// because the menu is exported separately.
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
</node>)xml";

// Builds the a(iiay) list for IconPixmap: one entry of width, height and ARGB bytes, or an empty
// list for a zero-sized image. If the rgba size does not match, rgba_to_network_argb returns
// nothing and the entry carries no bytes.
GVariant* pixmaps(const Image& image) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    if (image.width > 0 && image.height > 0) {
        const auto argb = rgba_to_network_argb(image);
        // Element size 1 for bytes; the data is copied into the variant, so argb may go out of
        // scope afterwards.
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        // @ay takes the byte variant already built, which the builder consumes.
        g_variant_builder_add(&list, "(ii@ay)", gint32(image.width), gint32(image.height), bytes);
    }
    return g_variant_builder_end(&list);
}

// An empty a(iiay), for the pixmap fields that never carry an image.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Counts the items made in this process; the count keeps each item's bus name distinct.
std::atomic<int> g_item_count{0};

}  // namespace

// Reorders each pixel from R,G,B,A to A,R,G,B byte by byte, giving the big-endian ARGB order the
// pixmap format wants. For example, the pixel 10,20,30,255 becomes 255,10,20,30. A buffer whose
// size is not width×height×4 yields an empty vector.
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

namespace {

// What an answer from the watcher needs to find its item again: the item
// (valid unless the call was cancelled) and the watcher it was asked of.
struct Pending {
    // Raw pointer: the destructor cancels outstanding calls, and their callbacks then return
    // before touching it.
    StatusNotifierItem* item;
    // Copy of watcher_generation_ from when the call was made; a mismatch means the watcher has
    // since appeared or vanished.
    unsigned generation;
};

}  // namespace

// Sets up, in order, the item object, the menu exporter, the host-signal subscription, the owned
// bus name and the watch on the watcher's name. Registration needs both the name and a watcher, so
// whichever of the two arrives second calls try_register.
StatusNotifierItem::StatusNotifierItem(GDBusConnection* bus, std::string id, std::string title, std::string tooltip,
                                       const Menu& menu, bool menu_on_primary, Callbacks callbacks)
    : bus_(glib::Ref<GDBusConnection>::borrow(bus)),
      node_(g_dbus_node_info_new_for_xml(kIntrospection, nullptr)),
      cancel_(glib::Ref<GCancellable>::adopt(g_cancellable_new())),
      id_(std::move(id)),
      title_(std::move(title)),
      tooltip_(std::move(tooltip)),
      menu_on_primary_(menu_on_primary),
      callbacks_(std::move(callbacks)) {
    // Static so the table outlives every registration; method calls and property reads are
    // handled, and properties cannot be set.
    static const GDBusInterfaceVTable item_vtable{on_item_method, on_item_property, nullptr, {}};
    // `this` is the user data handed to the static trampolines. A zero id from a failed
    // registration is skipped in the destructor.
    item_object_ = g_dbus_connection_register_object(bus_.get(), kItemPath,
                                                     g_dbus_node_info_lookup_interface(node_.get(), kItemInterface),
                                                     &item_vtable, this, nullptr, nullptr);
    // Menu activations from the exporter go to the menu callback, if one is set.
    menu_ = std::make_unique<DBusMenuExporter>(bus_.get(), kMenuPath, menu, [this](const std::string& item) {
        if (callbacks_.menu) callbacks_.menu(item);
    });

    // The watcher tells its tray hosts' comings and goings; either way the
    // answer to "is one registered" is asked again, as another may remain.
    host_signals_ = g_dbus_connection_signal_subscribe(
        bus_.get(), kWatcherName, kWatcherName, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char* signal, GVariant*, gpointer p) {
            const std::string_view name(signal);
            auto* self = static_cast<StatusNotifierItem*>(p);
            // The watcher_present check ignores host signals that arrive while no watcher is
            // known.
            if ((name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered") &&
                self->state_.watcher_present)
                self->query_host();
        },
        this, nullptr);

    // For example, the second item in process 4242 gets org.kde.StatusNotifierItem-4242-2, because
    // the counter is pre-incremented from 0.
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++g_item_count);
    name_owner_ = g_bus_own_name_on_connection(
        bus_.get(), bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer p) {
            auto* self = static_cast<StatusNotifierItem*>(p);
            // Registration needs this name, so it is tried here as well as when the watcher
            // appears.
            self->name_acquired_ = true;
            self->try_register();
        },
        [](GDBusConnection*, const char*, gpointer p) { static_cast<StatusNotifierItem*>(p)->name_acquired_ = false; },
        this, nullptr);
    // GIO calls either the appeared or the vanished handler once the name's first state is known,
    // so watcher_known_ becomes true either way.
    watcher_watch_ = g_bus_watch_name_on_connection(
        bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, gpointer p) {
            static_cast<StatusNotifierItem*>(p)->watcher_appeared();
        },
        [](GDBusConnection*, const char*, gpointer p) { static_cast<StatusNotifierItem*>(p)->watcher_vanished(); },
        this, nullptr);
}

StatusNotifierItem::~StatusNotifierItem() {
    // Cancelling first makes pending calls finish with G_IO_ERROR_CANCELLED, so their callbacks
    // return before dereferencing this item. Only then are the watch, the name, the subscription
    // and the object released.
    g_cancellable_cancel(cancel_.get());
    if (watcher_watch_) g_bus_unwatch_name(watcher_watch_);
    if (name_owner_) g_bus_unown_name(name_owner_);
    if (host_signals_) g_dbus_connection_signal_unsubscribe(bus_.get(), host_signals_);
    if (item_object_) g_dbus_connection_unregister_object(bus_.get(), item_object_);
}

void StatusNotifierItem::watcher_appeared() {
    // A new generation makes answers to calls sent to an earlier watcher be dropped.
    ++watcher_generation_;
    // State starts fresh for the new watcher; item_registered being false lets try_register send
    // again.
    state_ = {};
    state_.watcher_present = true;
    // watcher_known_ records that the bus has answered about the watcher at least once;
    // update_tray_host waits for it.
    watcher_known_ = true;
    try_register();
    query_host();
    // changed() reports the fresh state at once; the answers to the two calls above report again
    // when they arrive.
    changed();
}

void StatusNotifierItem::watcher_vanished() {
    ++watcher_generation_;
    // Everything learned from the old watcher is cleared, and watcher_present stays false, so
    // try_register and the host signals do nothing until a watcher appears.
    state_ = {};
    watcher_known_ = true;
    changed();
}

void StatusNotifierItem::try_register() {
    // Nothing is sent until the name is owned and a watcher is present, and nothing more once this
    // watcher has accepted the item.
    if (!name_acquired_ || !state_.watcher_present || state_.item_registered) return;
    g_dbus_connection_call(
        bus_.get(), kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel_.get(),
        [](GObject* source, GAsyncResult* result, gpointer p) {
            std::unique_ptr<Pending> pending(static_cast<Pending*>(p));
            glib::Error error;
            glib::Variant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
            // A cancelled call means the destructor has run, so the item must not be touched.
            if (!reply && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;  // the item is gone
            StatusNotifierItem& self = *pending->item;
            if (pending->generation != self.watcher_generation_) return;  // asked of a watcher that has gone
            // Any error other than cancellation counts as a refusal.
            if (reply) self.state_.item_registered = true;
            else self.state_.item_refused = true;
            self.changed();
        },
        new Pending{this, watcher_generation_});
}

void StatusNotifierItem::query_host() {
    // Reads the watcher's IsStatusNotifierHostRegistered through the standard Properties
    // interface; the reply is checked to be (v).
    g_dbus_connection_call(
        bus_.get(), kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, cancel_.get(),
        [](GObject* source, GAsyncResult* result, gpointer p) {
            std::unique_ptr<Pending> pending(static_cast<Pending*>(p));
            glib::Error error;
            glib::Variant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
            if (!reply && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
            StatusNotifierItem& self = *pending->item;
            if (pending->generation != self.watcher_generation_) return;
            // A watcher that cannot say counts as one without a host: the
            // item would not be seen, so the window must not hide to it.
            bool registered = false;
            if (reply) {
                glib::Variant value;
                // Unwraps the variant; a value that is not a boolean leaves registered false.
                g_variant_get(reply.get(), "(v)", value.out());
                if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN))
                    registered = g_variant_get_boolean(value.get());
            }
            // An unchanged answer sends no notification, for example when a second host registers
            // while one is already there.
            if (self.state_.host_missing == !registered) return;
            self.state_.host_missing = !registered;
            self.changed();
        },
        new Pending{this, watcher_generation_});
}

void StatusNotifierItem::emit_item_signal(const char* name) {
    // A null destination broadcasts the signal to any listener on the bus.
    g_dbus_connection_emit_signal(bus_.get(), nullptr, kItemPath, kItemInterface, name, nullptr, nullptr);
}

void StatusNotifierItem::set_icon(const Image& image) {
    // The image is kept so that later IconPixmap reads return it; only the NewIcon signal goes
    // over the bus.
    icon_ = image;
    emit_item_signal("NewIcon");
}

void StatusNotifierItem::set_tooltip(std::string tooltip) {
    tooltip_ = std::move(tooltip);
    emit_item_signal("NewToolTip");
}

// Answers each property from stored fields. Names not listed give null, which on_item_property
// turns into an UnknownProperty error.
GVariant* StatusNotifierItem::item_property(const char* name) {
    const std::string_view n(name);
    if (n == "Category") return g_variant_new_string("Communications");
    if (n == "Id") return g_variant_new_string(id_.c_str());
    if (n == "Title") return g_variant_new_string(title_.c_str());
    if (n == "Status") return g_variant_new_string("Active");
    // 0: no window is tied to the item.
    if (n == "WindowId") return g_variant_new_int32(0);
    // The name-based icon fields are empty, so the icon is given only as pixmaps.
    if (n == "IconName" || n == "IconThemePath" || n == "OverlayIconName" || n == "AttentionIconName" ||
        n == "AttentionMovieName")
        return g_variant_new_string("");
    if (n == "IconPixmap") return pixmaps(icon_);
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return no_pixmaps();
    // Per the tooltip structure: an empty icon name, no pixmaps, the tooltip text as the title and
    // an empty body.
    if (n == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), tooltip_.c_str(), "");
    // Normally a primary click activates the item and the menu comes with
    // the secondary button.
    if (n == "ItemIsMenu") return g_variant_new_boolean(menu_on_primary_);
    if (n == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
}

void StatusNotifierItem::item_method(const char* method, GVariant* params, GDBusMethodInvocation* invocation) {
    const std::string_view m(method);
    // Every method gets its empty reply first, before any callback runs, so the host is not kept
    // waiting on the callback.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (m == "Activate") {
        gint32 x = 0, y = 0;
        // The host's click coordinates, passed on to the activate callback.
        g_variant_get(params, "(ii)", &x, &y);
        if (callbacks_.activate) callbacks_.activate(x, y);
    }
    // ContextMenu: the host shows the exported menu itself. SecondaryActivate
    // and Scroll do nothing, as a middle click and the wheel do nothing on
    // the XEmbed icon.
}

void StatusNotifierItem::on_item_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    // Static trampoline; the user data is the item given at registration.
    static_cast<StatusNotifierItem*>(self)->item_method(method, params, invocation);
}

GVariant* StatusNotifierItem::on_item_property(GDBusConnection*, const char*, const char*, const char*,
                                               const char* name, GError** error, gpointer self) {
    GVariant* value = static_cast<StatusNotifierItem*>(self)->item_property(name);
    // A null value with the GError set is how GDBus reports a failed property read to the caller.
    if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return value;
}

}  // namespace zelk::fw::gtk
