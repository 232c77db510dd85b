#include <gtest/gtest.h>

#include <fstream>

#include "lib/window.hpp"
#include "support/files.hpp"
#include "test_support.hpp"

using namespace zelk;
using host::SavedWindowSize;

TEST(WindowSizeParse, Table) {
    struct Case {
        std::string text;
        std::optional<SavedWindowSize> want;
    };
    const Case cases[] = {
        {"1180,760", SavedWindowSize{1180, 760}},
        {"1280,800\n", SavedWindowSize{1280, 800}},
        {"\r\n\t 1280,800 \u3000", SavedWindowSize{1280, 800}},  // Unicode white space, both ends
        {"1280, 800", std::nullopt},                             // pieces are not trimmed
        {"1280 ,800", std::nullopt},
        {"1280,800,1", SavedWindowSize{1280, 800}},
        {"+1280,+800", SavedWindowSize{1280, 800}},
        {"++1280,800", std::nullopt},
        {"+,800", std::nullopt},
        {"-1280,800", std::nullopt},
        {"899,800", std::nullopt},
        {"900,620", SavedWindowSize{900, 620}},
        {"900,619", std::nullopt},
        {"7680,4320", SavedWindowSize{7680, 4320}},
        {"7681,4320", std::nullopt},
        {"7680,4321", std::nullopt},
        {"", std::nullopt},
        {"1280", std::nullopt},
        {"1280,", std::nullopt},
        {",800", std::nullopt},
        {"01280,0800", SavedWindowSize{1280, 800}},
        {"4294967296,800", std::nullopt},  // beyond u32
        {"4294967295,800", std::nullopt},  // a u32, out of bounds
        {"1280.0,800", std::nullopt},
        {"\xEF\xBB\xBF"
         "1280,800",
         std::nullopt},                  // a byte-order mark is not white space
        {"1280,800\xFF", std::nullopt},  // not UTF-8
        {"１２８０,800", std::nullopt},  // full-width digits
    };
    for (const Case& c : cases) EXPECT_EQ(host::parse_window_size(c.text), c.want) << "text: " << c.text;
}

TEST(WindowSizeMemory, ResizeWritesAndNextStartRestores) {
    test::DataHome home;
    auto app = test::make_app();
    fw::WindowEvent resized{fw::WindowEventKind::resized, 1280, 800};
    host::on_window_event(*app, "main", resized);
    EXPECT_EQ(test::read_file(home.app_dir() / "window-size.txt"), "1280,800");

    auto next = test::make_app();
    host::restore_window_size(*next);
    EXPECT_EQ(next->window("main")->width, 1280u);
    EXPECT_EQ(next->window("main")->height, 800u);
}

TEST(WindowSizeMemory, OutOfBoundsAndOtherWindowsWriteNothing) {
    test::DataHome home;
    auto app = test::make_app();
    for (auto [w, h] : {std::pair{0u, 0u}, {899u, 800u}, {7681u, 800u}, {1000u, 4321u}}) {
        fw::WindowEvent e{fw::WindowEventKind::resized, w, h};
        host::on_window_event(*app, "main", e);
    }
    fw::WindowEvent other{fw::WindowEventKind::resized, 1200, 800};
    host::on_window_event(*app, "settings", other);
    EXPECT_FALSE(std::filesystem::exists(home.app_dir() / "window-size.txt"));
}

TEST(WindowSizeMemory, MinimisedSizeKeepsTheLastNormalOne) {
    test::DataHome home;
    auto app = test::make_app();
    fw::WindowEvent normal{fw::WindowEventKind::resized, 1300, 900};
    fw::WindowEvent minimised{fw::WindowEventKind::resized, 0, 0};
    host::on_window_event(*app, "main", normal);
    host::on_window_event(*app, "main", minimised);
    auto next = test::make_app();
    host::restore_window_size(*next);
    EXPECT_EQ(next->window("main")->width, 1300u);
}

TEST(WindowSizeMemory, MalformedOrMissingFileKeepsTheConfiguredSize) {
    test::DataHome home;
    for (std::string text : {"garbage", "1280, 800", "899,800"}) {
        std::filesystem::create_directories(home.app_dir());
        std::ofstream(home.app_dir() / "window-size.txt", std::ios::binary) << text;
        auto app = test::make_app();
        app->clear_log();
        host::restore_window_size(*app);
        EXPECT_TRUE(app->log().empty()) << text;
        EXPECT_EQ(app->window("main")->width, 1180u);
        // The malformed file stays as it was.
        EXPECT_EQ(test::read_file(home.app_dir() / "window-size.txt"), text);
    }
    std::filesystem::remove_all(home.app_dir());
    auto app = test::make_app();
    host::restore_window_size(*app);
    EXPECT_EQ(app->window("main")->width, 1180u);
}

TEST(WindowSizeMemory, UnresolvableFolderIsSilent) {
    test::EnvOverride data_home("XDG_DATA_HOME", "");
    test::EnvOverride home("HOME", std::nullopt);
    auto app = test::make_app();
    auto path = host::window_size_path(*app);
    // Without HOME the password database may still name a home folder.
    if (!path) {
        EXPECT_TRUE(path.error().starts_with("读取窗口设置目录失败："));
    }
}

TEST(WindowEvents, CloseHidesWhileATrayShowsTheIconElseMinimises) {
    struct Case {
        bool tray;
        bool shown;
        const char* action;
    };
    for (const Case& c :
         {Case{true, true, "hide main"}, Case{true, false, "minimize main"}, Case{false, false, "minimize main"}}) {
        SCOPED_TRACE(c.action);
        auto app = test::make_app();
        if (c.tray) {
            fw::TrayIconOptions options;
            options.id = "main";
            ASSERT_TRUE(app->create_tray_icon(options));
            app->set_tray_shown("main", c.shown);
        }
        app->clear_log();
        fw::WindowEvent close{fw::WindowEventKind::close_requested};
        host::on_window_event(*app, "main", close);
        EXPECT_TRUE(close.close_prevented);  // the process never ends from here
        EXPECT_EQ(app->log(), (std::vector<std::string>{c.action}));
        EXPECT_EQ(app->window("main")->visible, !c.shown);
        EXPECT_EQ(app->window("main")->minimized, !c.shown);
    }
}

TEST(WindowEvents, FocusStopsBlinkingOtherWindowsAreIgnored) {
    auto app = test::make_app();
    fw::WindowEvent focused{fw::WindowEventKind::focused};
    host::on_window_event(*app, "main", focused);
    ASSERT_EQ(app->events().size(), 1u);
    EXPECT_EQ(app->events()[0].name, "zelkchat-tray-blink");
    EXPECT_EQ(app->events()[0].payload, false);

    app->clear_log();
    fw::WindowEvent unfocused{fw::WindowEventKind::unfocused};
    host::on_window_event(*app, "main", unfocused);
    fw::WindowEvent other_close{fw::WindowEventKind::close_requested};
    host::on_window_event(*app, "other", other_close);
    EXPECT_FALSE(other_close.close_prevented);
    EXPECT_TRUE(app->log().empty());
}
