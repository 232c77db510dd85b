/*
 * Exercises tray-icon blinking against a fake application. flash_tray_for_message sets the
 * new-message tooltip, emits an event with true and starts a background thread that alternates the
 * tray image between a blank frame and the normal icon. A click on the tray or stop_tray_blink
 * restores the icon and tooltip and emits false. A shared generation counter grows with each
 * request and each stop, so a replaced thread stops without touching the icon. Because the thread
 * keeps its own timing, tests poll with eventually rather than sleeping for exact counts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "lib/tray.hpp"
#include "lib/tray_blink.hpp"
#include "test_support.hpp"

using namespace zelk;
using namespace std::chrono_literals;

namespace {

// Sleeps below are multiples of this interval so that they span a known number of blink steps.
constexpr auto kFast = 20ms;

struct Blink : ::testing::Test {
    std::shared_ptr<fw::fake::FakeApp> app = test::make_app();
    fw::Image normal = config::default_window_icon().to_owned();
    // One fully transparent pixel, which the tests expect as every blank frame.
    fw::Image blank{{0, 0, 0, 0}, 1, 1};

    // Creates tray icon "main", registers blink state with the normal icon and the fast interval,
    // then clears the log so each test sees only its own calls.
    void SetUp() override {
        fw::TrayIconOptions options;
        options.id = "main";
        options.tooltip = "ZelkChat";
        options.icon = normal;
        ASSERT_TRUE(app->create_tray_icon(options));
        host::TrayBlinkState state;
        state.normal_icon = normal;
        state.interval = kFast;
        app->manage(std::move(state));
        app->clear_log();
    }
    void TearDown() override {
        // Blink threads hold the application; let them see the stop and end
        // before it goes.
        host::stop_tray_blink(*app);
        // Polling the shared requests' thread counter makes teardown wait until every blink thread
        // has exited.
        const auto requests = app->state<host::TrayBlinkState>()->requests;
        EXPECT_TRUE(eventually([&] { return requests->threads.load(std::memory_order_acquire) == 0; }));
    }
    std::uint64_t generation() { return app->state<host::TrayBlinkState>()->generation->load(); }
    // Waits until `pred` holds, at most two seconds.
    template <class P>
    bool eventually(P pred) {
        // 400 polls 5 ms apart give the two-second limit, and one last check after the loop
        // catches a condition that turned true during the final sleep.
        for (int i = 0; i < 400; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return pred();
    }
};

}  // namespace

TEST_F(Blink, FocusedWindowDoesNothing) {
    app->set_focused("main", true);
    // A focused window counts as already seen: the call succeeds with no event, the tooltip
    // unchanged and the generation still 0.
    EXPECT_TRUE(host::flash_tray_for_message(*app));
    std::this_thread::sleep_for(3 * kFast);
    EXPECT_TRUE(app->events().empty());
    EXPECT_EQ(app->tray("main")->tooltip, "ZelkChat");
    EXPECT_EQ(generation(), 0u);
}

TEST_F(Blink, HiddenWindowBlinksBlankFirstUntilBroughtToFront) {
    app->hide_window("main");
    // On a hidden window the tooltip gains its suffix, exactly one event carries true, and the
    // image history starts blank, then normal, strictly alternating.
    ASSERT_TRUE(host::flash_tray_for_message(*app));
    EXPECT_EQ(app->tray("main")->tooltip, "ZelkChat - 有新消息");
    ASSERT_EQ(app->events().size(), 1u);
    EXPECT_EQ(app->events()[0].payload, true);
    ASSERT_TRUE(eventually([&] { return app->tray("main")->image_history.size() >= 4; }));
    auto history = app->tray("main")->image_history;
    EXPECT_EQ(history[0], blank);
    EXPECT_EQ(history[1], normal);
    EXPECT_EQ(history[2], blank);
    EXPECT_EQ(history[3], normal);

    // A simulated left-button release on the tray icon ends the blink: it emits false and restores
    // the normal image and plain tooltip at once.
    host::handle_tray_icon_event(*app,
                                 {fw::TrayIconEvent::Kind::click, "main", fw::MouseButton::left, fw::ButtonState::up});
    EXPECT_EQ(app->events().back().payload, false);
    EXPECT_EQ(app->tray("main")->image, normal);
    EXPECT_EQ(app->tray("main")->tooltip, "ZelkChat");
    // The old thread ends within an interval and never undoes the restore.
    std::this_thread::sleep_for(4 * kFast);
    EXPECT_EQ(app->tray("main")->image, normal);
    // The history length must stay the same over the next four intervals, so no thread keeps
    // writing images.
    const auto settled = app->tray("main")->image_history.size();
    std::this_thread::sleep_for(4 * kFast);
    EXPECT_EQ(app->tray("main")->image_history.size(), settled);
}

TEST_F(Blink, ASecondRequestRestartsWithBlankAndTheOldThreadStopsWithoutRestoring) {
    app->hide_window("main");
    ASSERT_TRUE(host::flash_tray_for_message(*app));
    ASSERT_TRUE(eventually([&] { return app->tray("main")->image_history.size() >= 2; }));
    // The second request restarts the blink and brings the generation to 2.
    ASSERT_TRUE(host::flash_tray_for_message(*app));
    EXPECT_EQ(generation(), 2u);
    ASSERT_TRUE(eventually([&] { return app->tray("main")->image_history.size() >= 8; }));
    // Once the new rhythm runs, images alternate strictly: two threads would show doubles.
    auto history = app->tray("main")->image_history;
    // Checks the last four frames pairwise; two live threads would put the same image twice in a
    // row.
    for (std::size_t i = history.size() - 4; i + 1 < history.size(); ++i) EXPECT_NE(history[i], history[i + 1]);
    EXPECT_EQ(app->tray("main")->tooltip, "ZelkChat - 有新消息");
}

TEST_F(Blink, ThousandsOfRequestsShareOneBlinkThread) {
    // Counts threads by listing /proc/self/task, so this test depends on Linux.
    const auto threads = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
        return n;
    };
    app->hide_window("main");
    const std::size_t before = threads();
    std::size_t most = before;
    for (int i = 0; i < 3000; ++i) {
        ASSERT_TRUE(host::flash_tray_for_message(*app));
        // Samples the thread count every 100 requests while they arrive, and once more after the
        // loop.
        if (i % 100 == 0) most = std::max(most, threads());
    }
    most = std::max(most, threads());
    // One thread blinks; when it hands over to a request that came in as it
    // was leaving, the leaving one may still be counted for a moment.
    EXPECT_LE(most, before + 2) << "one blink thread however often flashing is asked for";
    // Every one of the 3000 requests advanced the generation.
    EXPECT_EQ(generation(), 3000u);
    // The one thread blinks for the latest request, blank first, strictly alternating.
    const auto start = app->tray("main")->image_history.size();
    ASSERT_TRUE(eventually([&] { return app->tray("main")->image_history.size() >= start + 4; }));
    auto history = app->tray("main")->image_history;
    for (std::size_t i = history.size() - 4; i + 1 < history.size(); ++i) EXPECT_NE(history[i], history[i + 1]);
    host::stop_tray_blink(*app);
    // stop_tray_blink puts the normal image back before it returns.
    EXPECT_EQ(app->tray("main")->image, normal);
}

TEST_F(Blink, ThreadRestoresItselfWhenTheWindowGainsFocusOrGoes) {
    app->hide_window("main");
    ASSERT_TRUE(host::flash_tray_for_message(*app));
    ASSERT_TRUE(eventually([&] { return app->tray("main")->image_history.size() >= 1; }));
    // Focus changes only in the fake, so the blink thread itself must notice it and restore the
    // tooltip and image.
    app->set_focused("main", true);  // no focus event reaches the host here
    ASSERT_TRUE(eventually([&] { return app->tray("main")->tooltip == "ZelkChat"; }));
    EXPECT_EQ(app->tray("main")->image, normal);

    app->set_focused("main", false);
    ASSERT_TRUE(host::flash_tray_for_message(*app));
    // Removing the window also ends the blink, again with the plain tooltip restored.
    app->remove_window("main");
    ASSERT_TRUE(eventually([&] { return app->tray("main")->tooltip == "ZelkChat"; }));
}

TEST_F(Blink, FailuresAlongTheWay) {
    // A focus question that fails counts as not focused.
    app->fail("is_focused");
    ASSERT_TRUE(host::flash_tray_for_message(*app));
    EXPECT_EQ(generation(), 1u);
    host::stop_tray_blink(*app);
    // The second argument false clears the injected failure.
    app->fail("is_focused", false);

    // The event cannot be sent: the command fails, the tooltip and counter stay changed, no thread.
    app->fail("emit");
    auto r = host::flash_tray_for_message(*app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "emit failed");
    EXPECT_EQ(generation(), 3u);
    EXPECT_EQ(app->tray("main")->tooltip, "ZelkChat - 有新消息");
    const auto before = app->tray("main")->image_history.size();
    std::this_thread::sleep_for(3 * kFast);
    // No image is written during three intervals, so no blink thread was started.
    EXPECT_EQ(app->tray("main")->image_history.size(), before);
}

TEST(BlinkWithoutState, NoIconMeansNoFlashingAndStopOnlySendsFalse) {
    // With no blink state managed, flashing succeeds and sends nothing, and stop_tray_blink still
    // emits the blink event, which is then the only logged call.
    auto app = test::make_app(false);
    fw::TrayIconOptions options;
    options.id = "main";
    ASSERT_TRUE(app->create_tray_icon(options));
    app->clear_log();
    EXPECT_TRUE(host::flash_tray_for_message(*app));
    EXPECT_TRUE(app->events().empty());
    app->clear_log();
    host::stop_tray_blink(*app);
    EXPECT_EQ(app->log(), (std::vector<std::string>{"emit zelkchat-tray-blink"}));
}

TEST(BlinkWithoutTray, MissingTrayIconDoesNothing) {
    auto app = test::make_app();
    // The blink state is built from the icon alone, but no tray icon exists, so flashing returns
    // success without an event and leaves the generation at 0.
    app->manage(host::TrayBlinkState{config::default_window_icon().to_owned()});
    EXPECT_TRUE(host::flash_tray_for_message(*app));
    EXPECT_EQ(app->state<host::TrayBlinkState>()->generation->load(), 0u);
    EXPECT_TRUE(app->events().empty());
}
