/*
 * Decides from the tray flags whether to offer an XEmbed icon and where the icon shows; a
 * registered item with a host wins over an embedded XEmbed icon.
 */
#include "platform/framework/tray_host.hpp"

namespace zelk::fw {

bool xembed_icon_wanted(const TrayHostState& state) {
    return !state.watcher_present || state.item_refused || state.host_missing;
}

TrayHost shown_tray_host(const TrayHostState& state) {
    if (state.watcher_present && state.item_registered && !state.host_missing) return TrayHost::status_notifier;
    if (xembed_icon_wanted(state) && state.xembed_embedded) return TrayHost::xembed;
    return TrayHost::none;
}

}  // namespace zelk::fw
