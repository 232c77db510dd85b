// GDK's X11 backend and the part of Xlib this folder uses. Xlib defines
// macros with ordinary names (None, Status, Bool) that would replace our own
// identifiers in every header included after it, so they go here, once;
// code that needs Xlib's values spells them out.
#pragma once

#include <X11/Xutil.h>
#include <gdk/gdkx.h>

#undef Status
#undef None
#undef Bool
