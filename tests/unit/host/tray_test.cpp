#include <gtest/gtest.h>

#include "lib/tray.hpp"
#include "lib/tray_blink.hpp"
#include "test_support.hpp"

using namespace zelk;
using fw::ButtonState;
using fw::MouseButton;
using fw::TrayIconEvent;
using Strings = std::vector<std::string>;

namespace {
void add_tray(fw::fake::FakeApp& app) {
    fw::TrayIconOptions options;
    options.id = "main";
    options.tooltip = "ZelkChat";
    ASSERT_TRUE(app.create_tray_icon(options));
    app.manage(host::TrayBlinkState{config::default_window_icon().to_owned()});
    app.clear_log();
}
}  // namespace

TEST(Tray, BringToFrontStopsBlinkingThenShowsUnminimisesFocuses) {
    auto app = test::make_app();
    add_tray(*app);
    app->fail("show");  // one failing step does not keep the next from running
    host::bring_main_window_to_front(*app);
    EXPECT_EQ(app->log(), (Strings{"emit zelkchat-tray-blink", "tray_image main", "tray_tooltip main", "show main",
                                   "unminimize main", "focus main"}));

    app->remove_window("main");
    app->clear_log();
    host::bring_main_window_to_front(*app);
    EXPECT_EQ(app->log(), (Strings{"emit zelkchat-tray-blink", "tray_image main", "tray_tooltip main"}));
}

TEST(Tray, OnlyAReleasedLeftClickActs) {
    struct Case {
        TrayIconEvent::Kind kind;
        MouseButton button;
        ButtonState state;
        bool acts;
    };
    const Case cases[] = {
        {TrayIconEvent::Kind::click, MouseButton::left, ButtonState::up, true},
        {TrayIconEvent::Kind::click, MouseButton::left, ButtonState::down, false},
        {TrayIconEvent::Kind::click, MouseButton::right, ButtonState::up, false},
        {TrayIconEvent::Kind::click, MouseButton::middle, ButtonState::up, false},
        {TrayIconEvent::Kind::double_click, MouseButton::left, ButtonState::up, false},
        {TrayIconEvent::Kind::enter, MouseButton::left, ButtonState::up, false},
        {TrayIconEvent::Kind::move, MouseButton::left, ButtonState::up, false},
        {TrayIconEvent::Kind::leave, MouseButton::left, ButtonState::up, false},
    };
    for (const Case& c : cases) {
        auto app = test::make_app();
        app->hide_window("main");
        app->clear_log();
        host::handle_tray_icon_event(*app, TrayIconEvent{c.kind, "main", c.button, c.state});
        EXPECT_EQ(app->window("main")->visible, c.acts) << int(c.kind) << " " << int(c.button) << " " << int(c.state);
    }
}

TEST(Tray, MenuItems) {
    auto app = test::make_app();
    add_tray(*app);
    host::handle_tray_menu_event(*app, {"hide"});
    EXPECT_FALSE(app->window("main")->visible);
    host::handle_tray_menu_event(*app, {"hide"});  // already hidden: no error, no change
    EXPECT_FALSE(app->window("main")->visible);
    host::handle_tray_menu_event(*app, {"show"});
    EXPECT_TRUE(app->window("main")->visible);
    EXPECT_TRUE(app->window("main")->focused);
    for (const char* id : {"Quit", "QUIT", " quit", "", "exit"}) host::handle_tray_menu_event(*app, {id});
    EXPECT_FALSE(app->exit_code());
    host::handle_tray_menu_event(*app, {"quit"});
    EXPECT_EQ(app->exit_code(), 0);
}

TEST(Tray, SecondInstanceRestoresTheMinimisedWindowAndIgnoresItsArguments) {
    auto app = test::make_app();
    app->add_window("main", {true, true, false});
    host::on_second_instance(*app, {"zelkchat", "--evil", "/etc/passwd"}, "/tmp");
    EXPECT_FALSE(app->window("main")->minimized);
    EXPECT_TRUE(app->window("main")->focused);
    EXPECT_FALSE(app->exit_code());
}
