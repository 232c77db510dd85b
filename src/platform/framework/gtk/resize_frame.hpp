// Resize handles for a frameless GTK window: eight thin input areas along the
// window's edges and corners, above its content, each with its pointer shape;
// a press on one starts the window manager's resize drag from that edge. The
// handles go away while the window is maximised or full screen. The geometry
// comes from window_edges.hpp. Main thread only.
#pragma once

#include <gtk/gtk.h>

namespace zelk::fw::gtk {

// Puts `content` into an overlay that carries the handles and returns the
// overlay, for the caller to add to `window` in place of `content`.
GtkWidget* wrap_with_resize_handles(GtkWindow* window, GtkWidget* content);

}  // namespace zelk::fw::gtk
