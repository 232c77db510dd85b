// Tray icons (GtkStatusIcon, XEmbed) and their menus.
#include "platform/framework/gtk/gtk_app.hpp"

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
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GtkStatusIcon* icon = gtk_status_icon_new();
        G_GNUC_END_IGNORE_DEPRECATIONS
        if (!icon) return std::unexpected(std::string("cannot create the tray icon"));
        GtkTrayRec& rec = trays_[options.id];
        rec.icon = GRef<GtkStatusIcon>(icon);
        rec.menu = GRef<GtkWidget>(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
        for (const MenuItem& item : options.menu.items) {
            GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
            gtk_widget_set_sensitive(widget, item.enabled);
            g_object_set_data_full(G_OBJECT(widget), kItemKey, g_strdup(item.id.c_str()), g_free);
            g_object_set_data_full(G_OBJECT(widget), kTrayKey, g_strdup(options.id.c_str()), g_free);
            g_signal_connect(widget, "activate", to_callback(on_activate), this);
            gtk_menu_shell_append(GTK_MENU_SHELL(rec.menu.get()), widget);
        }
        gtk_widget_show_all(rec.menu.get());
        g_object_set_data_full(G_OBJECT(icon), kTrayKey, g_strdup(options.id.c_str()), g_free);
        g_signal_connect(icon, "button-press-event", to_callback(on_button), this);
        g_signal_connect(icon, "button-release-event", to_callback(on_button), this);

        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_status_icon_set_title(icon, context_.product_name.c_str());
        gtk_status_icon_set_name(icon, context_.identifier.c_str());
        gtk_status_icon_set_tooltip_text(icon, options.tooltip.c_str());
        if (options.icon) {
            if (auto pixbuf = make_pixbuf(*options.icon)) gtk_status_icon_set_from_pixbuf(icon, pixbuf.get());
        }
        gtk_status_icon_set_visible(icon, TRUE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        rec.options = std::move(options);
        return {};
    });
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

Status GtkApp::set_tray_icon_image(std::string_view id, const Image& image) {
    return on_main([&]() -> Status {
        auto it = trays_.find(id);
        if (it == trays_.end()) return std::unexpected(std::string("tray icon not found"));
        auto pixbuf = make_pixbuf(image);
        if (!pixbuf) return std::unexpected(std::string("invalid image"));
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_status_icon_set_from_pixbuf(it->second.icon.get(), pixbuf.get());
        G_GNUC_END_IGNORE_DEPRECATIONS
        return {};
    });
}

Status GtkApp::set_tray_icon_tooltip(std::string_view id, std::string_view tooltip) {
    return on_main([&]() -> Status {
        auto it = trays_.find(id);
        if (it == trays_.end()) return std::unexpected(std::string("tray icon not found"));
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_status_icon_set_tooltip_text(it->second.icon.get(), std::string(tooltip).c_str());
        G_GNUC_END_IGNORE_DEPRECATIONS
        return {};
    });
}

}  // namespace zelk::fw::gtk
