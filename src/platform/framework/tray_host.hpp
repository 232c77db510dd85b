// Which tray shows the host's icon. Desktops that follow the
// StatusNotifierItem protocol run a watcher on the session bus, and their
// panels register with it as tray hosts; older panels embed icons over
// XEmbed. The icon goes to the watcher whenever one runs with a host (so a
// desktop that offers both shows it once), else to an XEmbed tray. A watcher
// without a host shows nothing, however readily it takes the item.
// Toolkit-free; any thread.
#pragma once

namespace zelk::fw {

enum class TrayHost { none, status_notifier, xembed };

struct TrayHostState {
    bool watcher_present = false;  // a StatusNotifierWatcher owns its name on the session bus
    bool item_registered = false;  // and it has accepted our item
    bool item_refused = false;     // or it has answered the registration with an error
    bool xembed_embedded = false;  // an XEmbed tray has embedded the icon
    bool host_missing = false;     // the watcher says no tray host is registered with it
};

// Whether the XEmbed icon should be offered to an XEmbed tray at all: not
// while a watcher runs, unless that watcher refused the item or has no host.
bool xembed_icon_wanted(const TrayHostState& state);

// Where the icon is shown now; `none` when the user cannot see it anywhere.
TrayHost shown_tray_host(const TrayHostState& state);

}  // namespace zelk::fw
