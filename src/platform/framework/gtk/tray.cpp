// Tray icons and their menus. Each icon is offered to a StatusNotifierWatcher
// on the session bus (tray_sni.cpp) and, while none takes it, as an XEmbed
// icon (GtkStatusIcon) to an XEmbed tray. The XEmbed icon is created when it
// is wanted and dropped when it is not: hiding a GtkStatusIcon unrealises its
// plug window, which upsets GDK's frame bookkeeping.
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
// Xlib's macros clash with ordinary names.
#undef Status
#undef None
#undef Bool

#include "platform/framework/gtk/gtk_app.hpp"
#include "platform/framework/tray_host.hpp"
#include "common/startup_timeline.hpp"

namespace zelk::fw::gtk {

namespace {

constexpr const char* kItemKey = "zelkchat-id";
constexpr const char* kTrayKey = "zelkchat-tray";

const char* text_of(gpointer object, const char* key) {
    return static_cast<const char*>(g_object_get_data(G_OBJECT(object), key));
}

void on_activate(GtkMenuItem* item, gpointer self) {
    static_cast<GtkApp*>(self)->on_menu_item(text_of(item, kTrayKey), text_of(item, kItemKey));
}

gboolean on_button(GtkStatusIcon* icon, GdkEventButton* ev, gpointer self) {
    return static_cast<GtkApp*>(self)->on_tray_button(text_of(icon, kTrayKey), icon, ev) ? TRUE : FALSE;
}

void on_embedded_changed(GtkStatusIcon* icon, GParamSpec*, gpointer self) {
    static_cast<GtkApp*>(self)->update_tray_host(text_of(icon, kTrayKey));
}

// The icon's window class names it in the tray (some trays sort or hide
// icons by it). Set on the plug window itself: the toolkit's own setter
// re-creates that window.
void set_window_class(GtkStatusIcon* icon, const std::string& name) {
    GdkDisplay* display = gdk_display_get_default();
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const guint32 xid = gtk_status_icon_get_x11_window_id(icon);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!display || !GDK_IS_X11_DISPLAY(display) || xid == 0) return;
    std::string res_name = name, res_class = name;
    XClassHint hint{res_name.data(), res_class.data()};
    XSetClassHint(GDK_DISPLAY_XDISPLAY(display), xid, &hint);
}

}  // namespace

GRef<GdkPixbuf> make_pixbuf(const Image& image) {
    if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t(image.width) * image.height * 4)
        return {};
    GBytesRef bytes(g_bytes_new(image.rgba.data(), image.rgba.size()));
    return GRef<GdkPixbuf>(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                                     int(image.height), int(image.width) * 4));
}

Result<MenuItem> GtkApp::create_menu_item(std::string id, std::string label) {
    if (id.empty()) return std::unexpected(std::string("a menu item needs an id"));
    return MenuItem{std::move(id), std::move(label), true};
}

Result<Menu> GtkApp::create_menu(std::vector<MenuItem> items) { return Menu{std::move(items)}; }

Status GtkApp::create_tray_icon(TrayIconOptions options) {
    return on_main([&]() -> Status {
        if (trays_.count(options.id)) return std::unexpected("tray icon `" + options.id + "` exists already");
        const std::string id = options.id;
        GtkTrayRec& rec = trays_[id];
        rec.menu = GRef<GtkWidget>(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
        for (const MenuItem& item : options.menu.items) {
            GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
            gtk_widget_set_sensitive(widget, item.enabled);
            g_object_set_data_full(G_OBJECT(widget), kItemKey, g_strdup(item.id.c_str()), g_free);
            g_object_set_data_full(G_OBJECT(widget), kTrayKey, g_strdup(id.c_str()), g_free);
            g_signal_connect(widget, "activate", to_callback(on_activate), this);
            gtk_menu_shell_append(GTK_MENU_SHELL(rec.menu.get()), widget);
        }
        gtk_widget_show_all(rec.menu.get());
        rec.tooltip = options.tooltip;
        rec.image = options.icon;
        rec.options = std::move(options);
        // The icon is known under its id from now on; it is offered to the
        // trays once the window has shown its page, so the D-Bus traffic and
        // the icon theme do not hold up the first frame.
        after_first_paint([this, id] { offer_tray_icon(id); });
        return {};
    });
}

void GtkApp::offer_tray_icon(const std::string& id) {
    auto it = trays_.find(id);
    if (it == trays_.end()) return;
    GtkTrayRec& rec = it->second;
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(gapp_.get()))) {
        StatusNotifierItem::Callbacks callbacks;
        // Activation is the primary click of such trays: it acts as a
        // released left click on the XEmbed icon does.
        callbacks.activate = [this, id](int x, int y) {
            auto it = trays_.find(id);
            if (it == trays_.end() || !it->second.options.on_icon) return;
            TrayIconEvent event;
            event.id = id;
            event.x = x;
            event.y = y;
            for (ButtonState state : {ButtonState::down, ButtonState::up}) {
                event.state = state;
                it->second.options.on_icon(*this, event);
            }
        };
        callbacks.menu = [this, id](const std::string& item) { on_menu_item(id, item); };
        callbacks.host_changed = [this, id] { update_tray_host(id); };
        rec.item = std::make_unique<StatusNotifierItem>(bus, context_.identifier, context_.product_name, rec.tooltip,
                                                        rec.options.menu, rec.options.menu_on_left_click,
                                                        std::move(callbacks));
        if (rec.image) rec.item->set_icon(*rec.image);
    }
    // Without a bus the XEmbed icon is the only one; with one, the
    // watcher's answer decides (update_tray_host).
    if (!rec.item) create_status_icon(id, rec);
}

void GtkApp::create_status_icon(const std::string& tray, GtkTrayRec& rec) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkStatusIcon* icon = gtk_status_icon_new();
    if (!icon) return;
    rec.icon = GRef<GtkStatusIcon>(icon);
    g_object_set_data_full(G_OBJECT(icon), kTrayKey, g_strdup(tray.c_str()), g_free);
    g_signal_connect(icon, "button-press-event", to_callback(on_button), this);
    g_signal_connect(icon, "button-release-event", to_callback(on_button), this);
    g_signal_connect(icon, "notify::embedded", to_callback(on_embedded_changed), this);
    gtk_status_icon_set_title(icon, context_.product_name.c_str());
    set_window_class(icon, context_.identifier);
    gtk_status_icon_set_tooltip_text(icon, rec.tooltip.c_str());
    if (rec.image) {
        if (auto pixbuf = make_pixbuf(*rec.image)) gtk_status_icon_set_from_pixbuf(icon, pixbuf.get());
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    ZELK_TIMELINE_MARK("tray: XEmbed icon created");
}

void GtkApp::update_tray_host(const std::string& tray) {
    auto it = trays_.find(tray);
    if (it == trays_.end()) return;
    GtkTrayRec& rec = it->second;
    if (rec.item && !rec.item->watcher_known()) return;
    TrayHostState state = rec.item ? rec.item->state() : TrayHostState{};
    const bool wanted = xembed_icon_wanted(state);
    if (wanted && !rec.icon) {
        create_status_icon(tray, rec);
    } else if (!wanted && rec.icon) {
        g_signal_handlers_disconnect_by_data(rec.icon.get(), this);
        if (rec.menu) gtk_menu_popdown(GTK_MENU(rec.menu.get()));
        rec.icon = {};
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    state.xembed_embedded = rec.icon && gtk_status_icon_is_embedded(rec.icon.get());
    G_GNUC_END_IGNORE_DEPRECATIONS
    const bool shown = shown_tray_host(state) != TrayHost::none;
    const bool lost = rec.shown && !shown;
    rec.shown = shown;
    if (!lost) return;
    // The last tray that showed the icon went away: a window hidden to it
    // would be out of reach, so it comes back, minimised.
    for (auto& [label, w] : windows_) {
        if (gtk_widget_get_visible(GTK_WIDGET(w->window))) continue;
        gtk_window_iconify(w->window);
        gtk_widget_show(GTK_WIDGET(w->window));
    }
}

void GtkApp::on_menu_item(const std::string& tray, const std::string& item) {
    auto it = trays_.find(tray);
    if (it != trays_.end() && it->second.options.on_menu) it->second.options.on_menu(*this, MenuEvent{item});
}

bool GtkApp::on_tray_button(const std::string& tray, GtkStatusIcon* icon, GdkEventButton* ev) {
    auto it = trays_.find(tray);
    if (it == trays_.end()) return false;
    TrayIconEvent event;
    event.id = tray;
    event.x = ev->x_root;
    event.y = ev->y_root;
    event.button = ev->button == 1 ? MouseButton::left : ev->button == 3 ? MouseButton::right : MouseButton::middle;
    if (ev->type == GDK_2BUTTON_PRESS) {
        event.kind = TrayIconEvent::Kind::double_click;
    } else if (ev->type == GDK_BUTTON_PRESS || ev->type == GDK_BUTTON_RELEASE) {
        event.kind = TrayIconEvent::Kind::click;
        event.state = ev->type == GDK_BUTTON_PRESS ? ButtonState::down : ButtonState::up;
    } else {
        return false;
    }
    GtkTrayRec& rec = it->second;
    const bool menu_button = ev->button == 3 || (ev->button == 1 && rec.options.menu_on_left_click);
    if (menu_button && ev->type == GDK_BUTTON_PRESS && rec.menu) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_menu_popup(GTK_MENU(rec.menu.get()), nullptr, nullptr, gtk_status_icon_position_menu, icon, ev->button,
                       ev->time);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    if (rec.options.on_icon) rec.options.on_icon(*this, event);
    return true;
}

bool GtkApp::has_tray_icon(std::string_view id) {
    return on_main([&] { return trays_.find(id) != trays_.end(); });
}

bool GtkApp::tray_icon_shown(std::string_view id) {
    return on_main([&] {
        auto it = trays_.find(id);
        if (it == trays_.end()) return false;
        TrayHostState state = it->second.item ? it->second.item->state() : TrayHostState{};
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        state.xembed_embedded = it->second.icon && gtk_status_icon_is_embedded(it->second.icon.get());
        G_GNUC_END_IGNORE_DEPRECATIONS
        return shown_tray_host(state) != TrayHost::none;
    });
}

Status GtkApp::set_tray_icon_image(std::string_view id, const Image& image) {
    return on_main([&]() -> Status {
        auto it = trays_.find(id);
        if (it == trays_.end()) return std::unexpected(std::string("tray icon not found"));
        auto pixbuf = make_pixbuf(image);
        if (!pixbuf) return std::unexpected(std::string("invalid image"));
        GtkTrayRec& rec = it->second;
        rec.image = image;
        if (rec.item) rec.item->set_icon(image);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (rec.icon) gtk_status_icon_set_from_pixbuf(rec.icon.get(), pixbuf.get());
        G_GNUC_END_IGNORE_DEPRECATIONS
        return {};
    });
}

Status GtkApp::set_tray_icon_tooltip(std::string_view id, std::string_view tooltip) {
    return on_main([&]() -> Status {
        auto it = trays_.find(id);
        if (it == trays_.end()) return std::unexpected(std::string("tray icon not found"));
        GtkTrayRec& rec = it->second;
        rec.tooltip = std::string(tooltip);
        if (rec.item) rec.item->set_tooltip(rec.tooltip);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (rec.icon) gtk_status_icon_set_tooltip_text(rec.icon.get(), rec.tooltip.c_str());
        G_GNUC_END_IGNORE_DEPRECATIONS
        return {};
    });
}

}  // namespace zelk::fw::gtk
