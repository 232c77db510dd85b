/*
 * Builds an overlay that lays one event-box handle per entry of kResizeEdges over a window's
 * content. A primary press on a handle becomes the window manager's resize drag from that handle's
 * edge. Each handle stores its edge as object data under kEdgeKey. Three handlers read it: the
 * overlay's get-child-position handler to place the handle from the overlay's current size, the
 * realize handler to set its pointer shape, and the press handler to pick the GDK edge. A
 * window-state handler shows or hides every handle as resize_handles_active judges the window's
 * resizable, maximised and fullscreen state.
 */
#include "platform/framework/gtk/resize_frame.hpp"

#include "platform/framework/window_edges.hpp"
#include "platform/glib/owned.hpp"

namespace zelk::fw::gtk {

namespace {

// Object-data key for a handle's edge; having this data is also what tells a handle apart from the
// content child.
constexpr const char* kEdgeKey = "zelkchat-resize-edge";

GdkWindowEdge to_gdk(ResizeEdge edge) {
    switch (edge) {
        case ResizeEdge::north_west: return GDK_WINDOW_EDGE_NORTH_WEST;
        case ResizeEdge::north: return GDK_WINDOW_EDGE_NORTH;
        case ResizeEdge::north_east: return GDK_WINDOW_EDGE_NORTH_EAST;
        case ResizeEdge::west: return GDK_WINDOW_EDGE_WEST;
        case ResizeEdge::east: return GDK_WINDOW_EDGE_EAST;
        case ResizeEdge::south_west: return GDK_WINDOW_EDGE_SOUTH_WEST;
        case ResizeEdge::south: return GDK_WINDOW_EDGE_SOUTH;
        case ResizeEdge::south_east: return GDK_WINDOW_EDGE_SOUTH_EAST;
    }
    // Reached only for a value that matches no case; a corner is the fallback.
    return GDK_WINDOW_EDGE_SOUTH_EAST;
}

ResizeEdge edge_of(GtkWidget* handle) {
    // Undoes the plus-one encoding: stored 1 gives edge value 0. A widget without the data would
    // give -1, so call this only on handles.
    return ResizeEdge(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(handle), kEdgeKey)) - 1);
}

gboolean on_press(GtkWidget* handle, GdkEventButton* ev, gpointer) {
    // Only a single primary press starts a drag. Returning FALSE lets double clicks
    // (GDK_2BUTTON_PRESS), other buttons and releases go on to other handlers.
    if (ev->type != GDK_BUTTON_PRESS || ev->button != GDK_BUTTON_PRIMARY) return FALSE;
    GtkWidget* toplevel = gtk_widget_get_toplevel(handle);
    // The handle may not sit in a GtkWindow yet, for instance before the overlay is added; the
    // press is then left unhandled.
    if (!GTK_IS_WINDOW(toplevel)) return FALSE;
    // The root coordinates and the event time give the window manager the drag's start point and
    // timestamp.
    gtk_window_begin_resize_drag(GTK_WINDOW(toplevel), to_gdk(edge_of(handle)), int(ev->button), int(ev->x_root),
                                 int(ev->y_root), ev->time);
    // TRUE marks the press as handled, so it does not propagate further.
    return TRUE;
}

void on_realize(GtkWidget* handle, gpointer) {
    GdkWindow* window = gtk_widget_get_window(handle);
    // A handle that has no GdkWindow of its own gets no cursor.
    if (!window) return;
    auto cursor = glib::Ref<GdkCursor>::adopt(
        gdk_cursor_new_from_name(gtk_widget_get_display(handle), resize_cursor_name(edge_of(handle))));
    gdk_window_set_cursor(window, cursor.get());
}

// The overlay asks where each handle goes; the answer follows the overlay's size.
gboolean on_child_position(GtkOverlay* overlay, GtkWidget* child, GdkRectangle* allocation, gpointer) {
    // The content child has no edge data; FALSE leaves its placement to the overlay's default.
    if (!g_object_get_data(G_OBJECT(child), kEdgeKey)) return FALSE;
    const int width = gtk_widget_get_allocated_width(GTK_WIDGET(overlay));
    const int height = gtk_widget_get_allocated_height(GTK_WIDGET(overlay));
    // The rectangle is recomputed on every allocation, so the handles follow the window's size.
    auto rect = resize_handle_rect(edge_of(child), width, height);
    if (!rect) {
        *allocation = {0, 0, 0, 0};
        // An edge with no rectangle gets a zero-sized allocation, which takes no input. TRUE still
        // stops the overlay from placing the handle itself.
        return TRUE;
    }
    *allocation = {rect->x, rect->y, rect->width, rect->height};
    return TRUE;
}

gboolean on_window_state(GtkWidget* window, GdkEventWindowState* ev, GtkWidget* overlay) {
    // new_window_state is the state after the change; the masked values become bools for the
    // maximised and fullscreen flags.
    const bool active = resize_handles_active(gtk_window_get_resizable(GTK_WINDOW(window)),
                                              ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED,
                                              ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN);
    // Only the list is freed; the widgets in it stay owned by the overlay.
    glib::Ptr<GList, g_list_free> children(gtk_container_get_children(GTK_CONTAINER(overlay)));
    for (GList* c = children.get(); c; c = c->next)
        if (g_object_get_data(G_OBJECT(c->data), kEdgeKey)) gtk_widget_set_visible(GTK_WIDGET(c->data), active);
    // FALSE lets other window-state handlers run as well.
    return FALSE;
}

}  // namespace

GtkWidget* wrap_with_resize_handles(GtkWindow* window, GtkWidget* content) {
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), content);
    glib::connect(overlay, "get-child-position", on_child_position);
    // Added last, so stacked on top: the corners win where they meet an edge.
    for (auto it = kResizeEdges.rbegin(); it != kResizeEdges.rend(); ++it) {
        // Each event box has its own input window, which catches presses above the content.
        GtkWidget* handle = gtk_event_box_new();
        // Stored as the enum's value plus one, so that no edge is a null pointer.
        g_object_set_data(G_OBJECT(handle), kEdgeKey, GINT_TO_POINTER(int(*it) + 1));
        // Without the press mask the event box would not receive button-press-event.
        gtk_widget_add_events(handle, GDK_BUTTON_PRESS_MASK);
        glib::connect(handle, "button-press-event", on_press);
        // Connected after the default realize handler so the handle's GdkWindow exists when the
        // cursor is set.
        glib::connect(handle, "realize", on_realize, G_CONNECT_AFTER);
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), handle);
    }
    // Handle visibility is set only from window-state events; the overlay is passed in as the
    // handler's data.
    glib::connect(window, "window-state-event", on_window_state, overlay);
    gtk_widget_set_visible(overlay, TRUE);
    return overlay;
}

}  // namespace zelk::fw::gtk
