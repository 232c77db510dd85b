// Native windows: creation from the window settings, the window events the
// host hears about, and the window facts and actions the framework
// operations use.
#include "platform/framework/gtk/gtk_app.hpp"
#include "platform/framework/gtk/resize_frame.hpp"
#include "common/startup_timeline.hpp"
#include "platform/framework/gtk/x11.hpp"

namespace zelk::fw::gtk {

namespace {

// GDK reports monitor geometry in logical units, so size and position are multiplied by the
// monitor's scale to give device pixels; a 1920x1080 monitor at scale 2 becomes 3840x2160. A null
// monitor gives no value, and the monitor queries below pass that on.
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

// The window's signal handlers are handed its record; the record goes when
// the window is destroyed, and its handlers with it.
gboolean on_delete(GtkWidget*, GdkEvent*, GtkWindowRec* rec) {
    // The host may set close_prevented; returning TRUE stops GTK's default handling, so the window
    // stays, while FALSE lets GTK destroy it, which reaches on_destroy.
    WindowEvent event{WindowEventKind::close_requested};
    rec->app_.window_event(*rec, event);
    return event.close_prevented ? TRUE : FALSE;
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* ev, GtkWindowRec* rec) {
    GtkApp& app = rec->app_;
    // The event size is in logical units; it is multiplied by the scale, never below 1, into
    // device pixels, the unit set_window_inner_size divides back out.
    const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
    const auto width = std::uint32_t(ev->width * scale), height = std::uint32_t(ev->height * scale);
    // configure-event comes for both moves and resizes; the cached size tells them apart, so a
    // size that differs from the last one is reported as resized and anything else as moved.
    if (width != rec->last_width || height != rec->last_height) {
        rec->last_width = width;
        rec->last_height = height;
        WindowEvent event{WindowEventKind::resized, width, height};
        app.window_event(*rec, event);
    } else {
        WindowEvent event{WindowEventKind::moved};
        app.window_event(*rec, event);
    }
    // FALSE lets GTK's own handling of the configure event go on.
    return FALSE;
}

void on_active_changed(GObject* widget, GParamSpec*, GtkWindowRec* rec) {
    GtkApp& app = rec->app_;
    // notify::is-active fires on both gaining and losing focus, and each change goes both to the
    // host's window event and to the page as a focus or blur event.
    const bool active = gtk_window_is_active(GTK_WINDOW(widget));
    // A request for the user's attention ends when the window comes to the front.
    if (active) gtk_window_set_urgency_hint(rec->window, FALSE);
    WindowEvent event{active ? WindowEventKind::focused : WindowEventKind::unfocused};
    app.window_event(*rec, event);
    (void)app.emit_to(rec->label(), active ? "zelkchat://focus" : "zelkchat://blur", nullptr);
}

void on_destroy(GtkWidget* widget, GtkWindowRec* rec) {
    // The handlers are disconnected before window_destroyed erases the record, which frees it, so
    // no later signal during teardown reaches a freed record.
    g_signal_handlers_disconnect_by_data(widget, rec);
    rec->app_.window_destroyed(*rec);
}

}  // namespace

// ---- the application's windows ---------------------------------------------------

void GtkApp::create_window(const WindowSettings& settings) {
    // Main thread only. The record lives in a unique_ptr held by windows_, so the address handed
    // to the signal handlers stays the same until window_destroyed erases the entry.
    main_thread_checker_.check();
    auto owned = std::make_unique<GtkWindowRec>(*this, settings.label);
    GtkWindowRec& rec = *owned;
    windows_[settings.label] = std::move(owned);
    // The page starts loading before the window is built: the engine spawns
    // its web process, the longest part of the start, when the web view is
    // made, and the load sends it its start-up message.
    create_web_view(rec, settings);
    load_start_page(rec, settings);
    ZELK_TIMELINE_MARK("page load started");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    rec.window = GTK_WINDOW(window);
    gtk_application_add_window(gapp_.get(), rec.window);
    gtk_window_set_title(rec.window, settings.title.c_str());
    gtk_window_set_default_size(rec.window, int(settings.width), int(settings.height));
    gtk_window_set_decorated(rec.window, settings.decorations);
    gtk_window_set_resizable(rec.window, settings.resizable);
    // The minimum-size hint is set only when at least one minimum is given; a missing one becomes
    // 0.
    if (settings.min_width || settings.min_height) {
        GdkGeometry hints{};
        hints.min_width = int(settings.min_width.value_or(0));
        hints.min_height = int(settings.min_height.value_or(0));
        gtk_window_set_geometry_hints(rec.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (settings.center) gtk_window_set_position(rec.window, GTK_WIN_POS_CENTER);
    if (settings.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(window);
        // The RGBA visual is used only when the screen offers one; app-paintable stops GTK from
        // painting an opaque background over it.
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
        gtk_widget_set_app_paintable(window, TRUE);
    }
    if (context_.default_window_icon) {
        if (auto pixbuf = make_pixbuf(context_.default_window_icon->to_owned()))
            gtk_window_set_icon(rec.window, pixbuf.get());
    }
    gtk_window_set_accept_focus(rec.window, settings.focus);

    ZELK_TIMELINE_MARK("window created");
    // A frameless window gets its resize edges above the web view.
    if (!settings.decorations && settings.resizable)
        gtk_container_add(GTK_CONTAINER(window), wrap_with_resize_handles(rec.window, GTK_WIDGET(rec.view)));
    else
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(rec.view));

    glib::connect(window, "delete-event", on_delete, &rec);
    glib::connect(window, "configure-event", on_configure, &rec);
    glib::connect(window, "notify::is-active", on_active_changed, &rec);
    glib::connect(window, "destroy", on_destroy, &rec);

    // show_all marks every child visible, the web view included; for a hidden window only the
    // toplevel is hidden afterwards, so a later show_window brings up the whole tree.
    gtk_widget_show_all(window);
    if (!settings.visible) gtk_widget_hide(window);
    ZELK_TIMELINE_MARK("window shown");
}

void GtkApp::window_destroyed(GtkWindowRec& rec) {
    main_thread_checker_.check();
    auto it = windows_.find(rec.label());
    // A destroy from a record that is no longer the one stored under its label is ignored, so it
    // cannot erase a newer window that took the same label.
    if (it == windows_.end() || it->second.get() != &rec) return;
    // The host hears of the destruction while the record still exists; the erase below frees it,
    // so nothing may use rec after it.
    WindowEvent event{WindowEventKind::destroyed};
    window_event(rec, event);
    bridge_.listeners().reset(rec.label());
    windows_.erase(it);
}

// Returns a pointer that does not own the record and stays valid only until that window is
// destroyed.
GtkWindowRec* GtkApp::window_rec(std::string_view label) {
    main_thread_checker_.check();
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<std::string> GtkApp::window_labels() {
    main_thread_checker_.check();
    std::vector<std::string> labels;
    for (const auto& [label, rec] : windows_) labels.push_back(label);
    return labels;
}

bool GtkApp::has_window(std::string_view label) {
    // The lookup runs inside on_main, as in window_is_focused, because window_rec checks that it
    // is on the main thread.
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
        // On X11 the request is stamped with the server's time rather than GDK_CURRENT_TIME;
        // before the window is realized there is no GdkWindow and the plain constant is used.
        guint32 time = GDK_CURRENT_TIME;
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
        if (gdk && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
        gtk_window_present_with_time(w.window, time);
    });
}

Status GtkApp::set_window_inner_size(std::string_view label, std::uint32_t width, std::uint32_t height) {
    return with_window(label, [&](GtkWindowRec& w) {
        // The size comes in device pixels and is divided by the scale, at least 1 each way;
        // 1601x900 at scale 2 becomes 800x450, and 1x1 becomes 0x0, raised to 1x1.
        const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w.window)));
        gtk_window_resize(w.window, std::max(1, int(width) / scale), std::max(1, int(height) / scale));
    });
}

Result<bool> GtkApp::window_is_focused(std::string_view label) {
    return on_main([&]() -> Result<bool> {
        GtkWindowRec* w = window_rec(label);
        // An unknown label is an error, not false.
        if (!w) return std::unexpected(std::string(kWindowNotFound));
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
    // The move-drag uses button 1 from the pointer's current root position, or from 0,0 when no
    // pointer is found.
    gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
}

void GtkWindowRec::minimize() { gtk_window_iconify(window); }

void GtkWindowRec::toggle_maximize() {
    if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
    else gtk_window_maximize(window);
}

bool GtkWindowRec::offer_close() {
    // This asks the host the same way on_delete does, but only reports whether closing may go on;
    // the caller then calls destroy itself.
    WindowEvent event{WindowEventKind::close_requested};
    app_.window_event(*this, event);
    return !event.close_prevented;
}

// Destroying the widget runs on_destroy and then window_destroyed, which frees this record, so
// nothing may touch it afterwards.
void GtkWindowRec::destroy() { gtk_widget_destroy(GTK_WIDGET(window)); }

// A request made while the window is at the front ends at once, as one does
// when the window comes there later (on_active_changed).
void GtkWindowRec::set_urgent(bool urgent) {
    gtk_window_set_urgency_hint(window, urgent && !gtk_window_is_active(window));
}

WindowFlags GtkWindowRec::flags() {
    GtkWidget* widget = GTK_WIDGET(window);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    // Before the window is realized there is no GdkWindow, so the state is 0 and minimized,
    // fullscreen and always_on_top all read false.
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
    // gtk_window_get_size gives the client area in logical units.
    gtk_window_get_size(window, &width, &height);
    const int s = scale_factor();
    return {width * s, height * s};
}

PixelSize GtkWindowRec::outer_size() {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk) return inner_size();
    GdkRectangle frame;
    // The frame extents include the window manager's decorations; an unrealized window falls back
    // to the inner size.
    gdk_window_get_frame_extents(gdk, &frame);
    const int s = scale_factor();
    return {frame.width * s, frame.height * s};
}

PixelPoint GtkWindowRec::inner_position() {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    int x = 0, y = 0;
    // The origin is the client area's top-left in root coordinates, or 0,0 when the window is
    // unrealized.
    if (gdk) gdk_window_get_origin(gdk, &x, &y);
    const int s = scale_factor();
    return {x * s, y * s};
}

PixelPoint GtkWindowRec::outer_position() {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    int x = 0, y = 0;
    if (gdk) {
        GdkRectangle frame;
        // The frame's top-left is where the decorations begin, not the client area.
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
    // The dark-theme preference is read from the default GTK settings, so it is the same for every
    // window.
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
    // The point is in device pixels and is divided by this window's scale, not the target
    // monitor's; (3000, 400) at scale 2 looks up (1500, 200).
    const int s = scale_factor();
    return monitor_info(
        gdk_display_get_monitor_at_point(gtk_widget_get_display(GTK_WIDGET(window)), point.x / s, point.y / s));
}

PixelPoint GtkWindowRec::cursor_position() {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
    int x = 0, y = 0;
    // With no seat the cursor reads as 0,0; the logical position is multiplied by the scale.
    if (seat) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    const int s = scale_factor();
    return {x * s, y * s};
}

}  // namespace zelk::fw::gtk
