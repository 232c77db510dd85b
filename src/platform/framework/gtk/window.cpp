// Native windows: creation from the window settings, the window events the
// host hears about, and the window facts and actions the framework
// operations use.
#include <gdk/gdkx.h>
// Xlib's macros clash with ordinary names.
#undef Status
#undef None
#undef Bool

#include "platform/framework/gtk/gtk_app.hpp"
#include "platform/framework/gtk/resize_frame.hpp"
#include "common/startup_timeline.hpp"

namespace zelk::fw::gtk {

namespace {

constexpr const char* kLabelKey = "zelkchat-label";

const char* label_of(gpointer widget) {
    return static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kLabelKey));
}

std::optional<MonitorInfo> monitor_info(GdkMonitor* monitor) {
    if (!monitor) return std::nullopt;
    GdkRectangle g;
    gdk_monitor_get_geometry(monitor, &g);
    const int s = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    MonitorInfo info;
    if (model) info.name = model;
    info.size = {g.width * s, g.height * s};
    info.position = {g.x * s, g.y * s};
    info.scale_factor = s;
    return info;
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer self) {
    auto& app = *static_cast<GtkApp*>(self);
    auto* rec = app.window_rec(label_of(widget));
    if (!rec) return FALSE;
    WindowEvent event{WindowEventKind::close_requested};
    app.window_event(*rec, event);
    return event.close_prevented ? TRUE : FALSE;
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* ev, gpointer self) {
    auto& app = *static_cast<GtkApp*>(self);
    auto* rec = app.window_rec(label_of(widget));
    if (!rec) return FALSE;
    const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
    const auto width = std::uint32_t(ev->width * scale), height = std::uint32_t(ev->height * scale);
    if (width != rec->last_width || height != rec->last_height) {
        rec->last_width = width;
        rec->last_height = height;
        WindowEvent event{WindowEventKind::resized, width, height};
        app.window_event(*rec, event);
    } else {
        WindowEvent event{WindowEventKind::moved};
        app.window_event(*rec, event);
    }
    return FALSE;
}

void on_active_changed(GObject* widget, GParamSpec*, gpointer self) {
    auto& app = *static_cast<GtkApp*>(self);
    auto* rec = app.window_rec(label_of(widget));
    if (!rec) return;
    const bool active = gtk_window_is_active(GTK_WINDOW(widget));
    WindowEvent event{active ? WindowEventKind::focused : WindowEventKind::unfocused};
    app.window_event(*rec, event);
    (void)app.emit_to(rec->label(), active ? "zelkchat://focus" : "zelkchat://blur", nullptr);
}

void on_destroy(GtkWidget* widget, gpointer self) { static_cast<GtkApp*>(self)->window_destroyed(label_of(widget)); }

}  // namespace

// ---- the application's windows ---------------------------------------------------

void GtkApp::create_window(const WindowSettings& settings) {
    auto owned = std::make_unique<GtkWindowRec>(*this, settings.label);
    GtkWindowRec& rec = *owned;
    windows_[settings.label] = std::move(owned);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    rec.window = GTK_WINDOW(window);
    gtk_application_add_window(gapp_.get(), rec.window);
    gtk_window_set_title(rec.window, settings.title.c_str());
    gtk_window_set_default_size(rec.window, int(settings.width), int(settings.height));
    gtk_window_set_decorated(rec.window, settings.decorations);
    gtk_window_set_resizable(rec.window, settings.resizable);
    if (settings.min_width || settings.min_height) {
        GdkGeometry hints{};
        hints.min_width = int(settings.min_width.value_or(0));
        hints.min_height = int(settings.min_height.value_or(0));
        gtk_window_set_geometry_hints(rec.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (settings.center) gtk_window_set_position(rec.window, GTK_WIN_POS_CENTER);
    if (settings.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(window);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
        gtk_widget_set_app_paintable(window, TRUE);
    }
    if (context_.default_window_icon) {
        if (auto pixbuf = make_pixbuf(context_.default_window_icon->to_owned()))
            gtk_window_set_icon(rec.window, pixbuf.get());
    }
    gtk_window_set_accept_focus(rec.window, settings.focus);

    ZELK_TIMELINE_MARK("window created");
    create_web_view(rec, settings);
    // A frameless window gets its resize edges above the web view.
    if (!settings.decorations && settings.resizable) {
        GtkWidget* view = GTK_WIDGET(g_object_ref(rec.view));
        gtk_container_remove(GTK_CONTAINER(window), view);
        gtk_container_add(GTK_CONTAINER(window), wrap_with_resize_handles(rec.window, view));
        g_object_unref(view);
    }

    g_object_set_data_full(G_OBJECT(window), kLabelKey, g_strdup(settings.label.c_str()), g_free);
    g_signal_connect(window, "delete-event", to_callback(on_delete), this);
    g_signal_connect(window, "configure-event", to_callback(on_configure), this);
    g_signal_connect(window, "notify::is-active", to_callback(on_active_changed), this);
    g_signal_connect(window, "destroy", to_callback(on_destroy), this);

    load_start_page(rec, settings);
    ZELK_TIMELINE_MARK("page load started");
    gtk_widget_show_all(window);
    if (!settings.visible) gtk_widget_hide(window);
    ZELK_TIMELINE_MARK("window shown");
}

void GtkApp::window_destroyed(const std::string& label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    WindowEvent event{WindowEventKind::destroyed};
    window_event(*it->second, event);
    bridge_.listeners().reset(label);
    windows_.erase(label);
}

GtkWindowRec* GtkApp::window_rec(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<std::string> GtkApp::window_labels() {
    std::vector<std::string> labels;
    for (const auto& [label, rec] : windows_) labels.push_back(label);
    return labels;
}

bool GtkApp::has_window(std::string_view label) {
    return on_main([&] { return window_rec(label) != nullptr; });
}

Status GtkApp::show_window(std::string_view label) {
    return with_window(label, [](GtkWindowRec& w) { gtk_widget_show(GTK_WIDGET(w.window)); });
}

Status GtkApp::hide_window(std::string_view label) {
    return with_window(label, [](GtkWindowRec& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
}

Status GtkApp::minimize_window(std::string_view label) {
    return with_window(label, [](GtkWindowRec& w) { gtk_window_iconify(w.window); });
}

Status GtkApp::unminimize_window(std::string_view label) {
    return with_window(label, [](GtkWindowRec& w) { gtk_window_deiconify(w.window); });
}

Status GtkApp::focus_window(std::string_view label) {
    return with_window(label, [](GtkWindowRec& w) {
        guint32 time = GDK_CURRENT_TIME;
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
        if (gdk && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
        gtk_window_present_with_time(w.window, time);
    });
}

Status GtkApp::set_window_inner_size(std::string_view label, std::uint32_t width, std::uint32_t height) {
    return with_window(label, [&](GtkWindowRec& w) {
        const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w.window)));
        gtk_window_resize(w.window, std::max(1, int(width) / scale), std::max(1, int(height) / scale));
    });
}

Result<bool> GtkApp::window_is_focused(std::string_view label) {
    return on_main([&]() -> Result<bool> {
        GtkWindowRec* w = window_rec(label);
        if (!w) return std::unexpected(std::string("window not found"));
        return bool(gtk_window_is_active(w->window));
    });
}

// ---- one window, for the framework operations ---------------------------------------

void GtkWindowRec::start_dragging() {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0, y = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
}

void GtkWindowRec::minimize() { gtk_window_iconify(window); }

void GtkWindowRec::toggle_maximize() {
    if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
    else gtk_window_maximize(window);
}

bool GtkWindowRec::offer_close() {
    WindowEvent event{WindowEventKind::close_requested};
    app_.window_event(*this, event);
    return !event.close_prevented;
}

void GtkWindowRec::destroy() { gtk_widget_destroy(GTK_WIDGET(window)); }

void GtkWindowRec::set_urgent(bool urgent) { gtk_window_set_urgency_hint(window, urgent); }

WindowFlags GtkWindowRec::flags() {
    GtkWidget* widget = GTK_WIDGET(window);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    const auto state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    WindowFlags f;
    f.focused = gtk_window_is_active(window);
    f.maximized = gtk_window_is_maximized(window);
    f.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    f.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    f.visible = gtk_widget_is_visible(widget);
    f.decorated = gtk_window_get_decorated(window);
    f.resizable = gtk_window_get_resizable(window);
    f.always_on_top = (state & GDK_WINDOW_STATE_ABOVE) != 0;
    return f;
}

int GtkWindowRec::scale_factor() { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window))); }

PixelSize GtkWindowRec::inner_size() {
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    const int s = scale_factor();
    return {width * s, height * s};
}

PixelSize GtkWindowRec::outer_size() {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk) return inner_size();
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    const int s = scale_factor();
    return {frame.width * s, frame.height * s};
}

PixelPoint GtkWindowRec::inner_position() {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    int x = 0, y = 0;
    if (gdk) gdk_window_get_origin(gdk, &x, &y);
    const int s = scale_factor();
    return {x * s, y * s};
}

PixelPoint GtkWindowRec::outer_position() {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    int x = 0, y = 0;
    if (gdk) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        x = frame.x, y = frame.y;
    }
    const int s = scale_factor();
    return {x * s, y * s};
}

std::string GtkWindowRec::title() {
    const char* t = gtk_window_get_title(window);
    return t ? t : "";
}

bool GtkWindowRec::prefers_dark_theme() {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark;
}

std::optional<MonitorInfo> GtkWindowRec::current_monitor() {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk) return std::nullopt;
    return monitor_info(gdk_display_get_monitor_at_window(gtk_widget_get_display(GTK_WIDGET(window)), gdk));
}

std::optional<MonitorInfo> GtkWindowRec::primary_monitor() {
    return monitor_info(gdk_display_get_primary_monitor(gtk_widget_get_display(GTK_WIDGET(window))));
}

std::vector<MonitorInfo> GtkWindowRec::monitors() {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    std::vector<MonitorInfo> list;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
        if (auto m = monitor_info(gdk_display_get_monitor(display, i))) list.push_back(*m);
    return list;
}

std::optional<MonitorInfo> GtkWindowRec::monitor_at(PixelPoint point) {
    const int s = scale_factor();
    return monitor_info(
        gdk_display_get_monitor_at_point(gtk_widget_get_display(GTK_WIDGET(window)), point.x / s, point.y / s));
}

PixelPoint GtkWindowRec::cursor_position() {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
    int x = 0, y = 0;
    if (seat) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    const int s = scale_factor();
    return {x * s, y * s};
}

}  // namespace zelk::fw::gtk
