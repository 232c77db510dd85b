#include <gtest/gtest.h>

#include "platform/framework/tray_host.hpp"

using zelk::fw::TrayHost;
using zelk::fw::TrayHostState;

TEST(TrayHost, TheWatcherWinsXEmbedOnlyWithoutOneNoneStrandsTheWindow) {
    struct Case {
        TrayHostState state;
        bool xembed_wanted;
        TrayHost shown;
    };
    const Case cases[] = {
        // nothing on the desktop
        {{false, false, false, false}, true, TrayHost::none},
        // an XEmbed tray only
        {{false, false, false, true}, true, TrayHost::xembed},
        // a watcher that has not answered yet: no second icon meanwhile
        {{true, false, false, false}, false, TrayHost::none},
        {{true, true, false, false}, false, TrayHost::status_notifier},
        // both kinds on one desktop: one icon, on the watcher's side
        {{true, true, false, true}, false, TrayHost::status_notifier},
        // a watcher that refused the item leaves the icon to XEmbed
        {{true, false, true, false}, true, TrayHost::none},
        {{true, false, true, true}, true, TrayHost::xembed},
        // a watcher with no tray host shows nothing, however it answered:
        // an XEmbed tray, if there is one, shows the icon instead
        {{true, true, false, false, true}, true, TrayHost::none},
        {{true, false, false, false, true}, true, TrayHost::none},
        {{true, true, false, true, true}, true, TrayHost::xembed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.state.watcher_present << c.state.item_registered << c.state.item_refused
                                        << c.state.xembed_embedded << c.state.host_missing);
        EXPECT_EQ(zelk::fw::xembed_icon_wanted(c.state), c.xembed_wanted);
        EXPECT_EQ(zelk::fw::shown_tray_host(c.state), c.shown);
    }
}
