// Tray icons and their menus. Each icon is offered to a StatusNotifierWatcher
// on the session bus (tray_sni.cpp) and, while none takes it, as an XEmbed
// icon (GtkStatusIcon) to an XEmbed tray. The XEmbed icon is created when it
// is wanted and dropped when it is not: hiding a GtkStatusIcon unrealises its
// plug window, which upsets GDK's frame bookkeeping.
#include "platform/framework/gtk/gtk_app.hpp"
#include "platform/framework/gtk/x11.hpp"
#include "platform/framework/tray_host.hpp"
#include "common/startup_timeline.hpp"

namespace zelk::fw::gtk {

namespace {

void on_activate(GtkMenuItem* widget, GtkTrayRec* rec) {
    for (const auto& [item, id] : rec->menu_items)
        if (item == GTK_WIDGET(widget)) rec->app->on_menu_item(*rec, id);
}

gboolean on_button(GtkStatusIcon* icon, GdkEventButton* ev, GtkTrayRec* rec) {
    return rec->app->on_tray_button(*rec, icon, ev) ? TRUE : FALSE;
}

void on_embedded_changed(GtkStatusIcon*, GParamSpec*, GtkTrayRec* rec) { rec->app->update_tray_host(*rec); }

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

glib::Ref<GdkPixbuf> make_pixbuf(const Image& image) {
    if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t(image.width) * image.height * 4)
        return {};
    glib::Bytes bytes(g_bytes_new(image.rgba.data(), image.rgba.size()));
    return glib::Ref<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
        bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, int(image.width), int(image.height), int(image.width) * 4));
}

Result<MenuItem> GtkApp::create_menu_item(std::string id, std::string label) {
    main_thread_checker_.check();
    if (id.empty()) return std::unexpected(std::string("a menu item needs an id"));
    return MenuItem{std::move(id), std::move(label), true};
}

Result<Menu> GtkApp::create_menu(std::vector<MenuItem> items) {
    main_thread_checker_.check();
    return Menu{std::move(items)};
}

Status GtkApp::create_tray_icon(TrayIconOptions options) {
    main_thread_checker_.check();
    return on_main([&]() -> Status {
        if (trays_.count(options.id)) return std::unexpected("tray icon `" + options.id + "` exists already");
        const std::string id = options.id;
        GtkTrayRec& rec = trays_[id];
        rec.app = this;
        rec.id = id;
        rec.menu = glib::Ref<GtkWidget>::adopt(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
        for (const MenuItem& item : options.menu.items) {
            GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
            gtk_widget_set_sensitive(widget, item.enabled);
            rec.menu_items.emplace_back(widget, item.id);
            glib::connect(widget, "activate", on_activate, &rec);
            gtk_menu_shell_append(GTK_MENU_SHELL(rec.menu.get()), widget);
        }
        gtk_widget_show_all(rec.menu.get());
        rec.tooltip = options.tooltip;
        rec.image = options.icon;
        rec.options = std::move(options);
        // The icon is known under its id from now on; it is offered to the
        // trays once the window has shown its page, so the D-Bus traffic and
        // the icon theme do not hold up the first frame.
        after_first_paint([this, id] {
            if (auto it = trays_.find(id); it != trays_.end()) offer_tray_icon(it->second);
        });
        return {};
    });
}

void GtkApp::offer_tray_icon(GtkTrayRec& rec) {
    main_thread_checker_.check();
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(gapp_.get()))) {
        StatusNotifierItem::Callbacks callbacks;
        // Activation is the primary click of such trays: it acts as a
        // released left click on the XEmbed icon does.
        callbacks.activate = [this, &rec](int x, int y) {
            if (!rec.options.on_icon) return;
            TrayIconEvent event;
            event.id = rec.id;
            event.x = x;
            event.y = y;
            for (ButtonState state : {ButtonState::down, ButtonState::up}) {
                event.state = state;
                rec.options.on_icon(*this, event);
            }
        };
        callbacks.menu = [this, &rec](const std::string& item) { on_menu_item(rec, item); };
        callbacks.host_changed = [this, &rec] { update_tray_host(rec); };
        rec.item = std::make_unique<StatusNotifierItem>(bus, context_.identifier, context_.product_name, rec.tooltip,
                                                        rec.options.menu, rec.options.menu_on_left_click,
                                                        std::move(callbacks));
        if (rec.image) rec.item->set_icon(*rec.image);
    }
    // Without a bus the XEmbed icon is the only one; with one, the
    // watcher's answer decides (update_tray_host).
    if (!rec.item) create_status_icon(rec);
}

void GtkApp::create_status_icon(GtkTrayRec& rec) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkStatusIcon* icon = gtk_status_icon_new();
    if (!icon) return;
    rec.icon = glib::Ref<GtkStatusIcon>::adopt(icon);
    glib::connect(icon, "button-press-event", on_button, &rec);
    glib::connect(icon, "button-release-event", on_button, &rec);
    glib::connect(icon, "notify::embedded", on_embedded_changed, &rec);
    gtk_status_icon_set_title(icon, context_.product_name.c_str());
    set_window_class(icon, context_.identifier);
    gtk_status_icon_set_tooltip_text(icon, rec.tooltip.c_str());
    if (rec.image) {
        if (auto pixbuf = make_pixbuf(*rec.image)) gtk_status_icon_set_from_pixbuf(icon, pixbuf.get());
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    ZELK_TIMELINE_MARK("tray: XEmbed icon created");
}

void GtkApp::update_tray_host(GtkTrayRec& rec) {
    main_thread_checker_.check();
    if (rec.item && !rec.item->watcher_known()) return;
    TrayHostState state = rec.item ? rec.item->state() : TrayHostState{};
    const bool wanted = xembed_icon_wanted(state);
    if (wanted && !rec.icon) {
        create_status_icon(rec);
    } else if (!wanted && rec.icon) {
        g_signal_handlers_disconnect_by_data(rec.icon.get(), &rec);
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

void GtkApp::on_menu_item(GtkTrayRec& rec, const std::string& item) {
    main_thread_checker_.check();
    if (rec.options.on_menu) rec.options.on_menu(*this, MenuEvent{item});
}

bool GtkApp::on_tray_button(GtkTrayRec& rec, GtkStatusIcon* icon, GdkEventButton* ev) {
    main_thread_checker_.check();
    TrayIconEvent event;
    event.id = rec.id;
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
        if (it == trays_.end()) return std::unexpected(std::string(kTrayIconNotFound));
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
        if (it == trays_.end()) return std::unexpected(std::string(kTrayIconNotFound));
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
