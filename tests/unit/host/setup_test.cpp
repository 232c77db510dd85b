#include <gtest/gtest.h>

#include <fstream>

#include "lib/host.hpp"
#include "lib/tray.hpp"
#include "lib/tray_blink.hpp"
#include "test_support.hpp"
#include "updater/update_state.hpp"

using namespace zelk;

TEST(Setup, CreatesTheTrayAndTheBlinkStateAndRestoresTheSize) {
    test::DataHome home;
    std::filesystem::create_directories(home.app_dir());
    std::ofstream(home.app_dir() / "window-size.txt") << "1400,900";
    auto app = test::make_app();
    ASSERT_TRUE(host::setup_app(*app));

    auto tray = app->tray("main");
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->tooltip, "ZelkChat");
    EXPECT_FALSE(tray->options.menu_on_left_click);
    ASSERT_EQ(tray->options.menu.items.size(), 3u);
    const std::pair<std::string, std::string> want[] = {
        {"show", "显示主窗口"}, {"hide", "隐藏到托盘"}, {"quit", "退出"}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(tray->options.menu.items[i].id, want[i].first);
        EXPECT_EQ(tray->options.menu.items[i].label, want[i].second);
        EXPECT_TRUE(tray->options.menu.items[i].enabled);
    }
    EXPECT_EQ(tray->image, config::default_window_icon().to_owned());

    auto blink = app->state<host::TrayBlinkState>();
    ASSERT_TRUE(blink);
    EXPECT_EQ(blink->normal_icon, config::default_window_icon().to_owned());
    EXPECT_EQ(blink->blank_icon, (fw::Image{{0, 0, 0, 0}, 1, 1}));
    EXPECT_EQ(blink->generation->load(), 0u);
    EXPECT_EQ(app->window("main")->width, 1400u);

    // The handlers are the host's own.
    tray->options.on_menu(*app, {"quit"});
    EXPECT_EQ(app->exit_code(), 0);
}

TEST(Setup, WithoutADefaultIconTheTrayHasNoImageAndNoBlinkState) {
    test::DataHome home;
    auto app = test::make_app(false);
    ASSERT_TRUE(host::setup_app(*app));
    EXPECT_TRUE(app->tray("main")->image.rgba.empty());
    EXPECT_FALSE(app->state<host::TrayBlinkState>());
}

TEST(Setup, AnEarlierBlinkStateStays) {
    test::DataHome home;
    auto app = test::make_app();
    host::TrayBlinkState earlier;
    earlier.interval = std::chrono::milliseconds(1);
    app->manage(earlier);
    ASSERT_TRUE(host::setup_app(*app));
    EXPECT_EQ(app->state<host::TrayBlinkState>()->interval, std::chrono::milliseconds(1));
}

TEST(Setup, TrayFailuresAreFatal) {
    for (const char* op : {"menu_item", "menu", "tray_new"}) {
        test::DataHome home;
        auto app = test::make_app();
        app->fail(op);
        auto r = host::setup_app(*app);
        EXPECT_FALSE(r) << op;
    }
}

TEST(Startup, AssemblesInOrderAndRegistersTheUpdateState) {
    test::DataHome home;
    EXPECT_EQ(host::run_app(), 0);
    auto& run = fw::fake::last_run();
    EXPECT_EQ(run.plugins, (std::vector<std::string>{"single-instance", "notification"}));
    ASSERT_TRUE(run.app);
    auto update = run.app->state<updater::UpdateState>();
    ASSERT_TRUE(update);
    EXPECT_FALSE(update->cancel_requested->load());
    EXPECT_FALSE(update->download_running->load());
    EXPECT_TRUE(run.app->tray("main"));
    EXPECT_EQ(run.app->context().version, "2.0.10");
}

TEST(Startup, SecondRegistrationOfOneTypeIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            fw::Builder b;
            b.manage(updater::UpdateState{});
            b.manage(updater::UpdateState{});
        },
        ::testing::ExitedWithCode(101), "already managed");
}

TEST(Startup, ContextThreadHasAnEightMebibyteStack) {
    struct Probe {
        std::size_t stack = 0;
    } probe;
    auto body = [](void* p) {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &static_cast<Probe*>(p)->stack);
        pthread_attr_destroy(&attr);
    };
    ASSERT_TRUE(host::run_on_thread_with_stack(8 * 1024 * 1024, body, &probe));
    EXPECT_GE(probe.stack, 8u * 1024 * 1024);
}
