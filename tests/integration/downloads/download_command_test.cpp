// The download command through a minimal application stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "downloads/download.hpp"
#include "support/env_override.hpp"
#include "support/recording_resolver.hpp"
#include "support/temp_dir.hpp"
#include "test_http_server.hpp"

namespace {

namespace fs = std::filesystem;
using zelk::test::HttpRequest;
using zelk::test::HttpResponse;
using zelk::test::TestHttpServer;

// Records events and runs blocking work on threads of its own (or drops it).
class StubApp : public zelk::fw::App {
public:
    enum class Pool { run, drop, fail };
    Pool pool = Pool::run;
    std::vector<std::pair<std::string, zelk::fw::Json>> events;
    std::atomic<int> spawned{0};

    ~StubApp() override { join(); }
    void join() {
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

    const zelk::fw::ApplicationContext& context() const override { return context_; }
    bool has_window(std::string_view) override { return false; }
    zelk::fw::Status show_window(std::string_view) override { return {}; }
    zelk::fw::Status hide_window(std::string_view) override { return {}; }
    zelk::fw::Status unminimize_window(std::string_view) override { return {}; }
    zelk::fw::Status minimize_window(std::string_view) override { return {}; }
    zelk::fw::Status focus_window(std::string_view) override { return {}; }
    zelk::fw::Status set_window_inner_size(std::string_view, std::uint32_t, std::uint32_t) override { return {}; }
    zelk::fw::Result<bool> window_is_focused(std::string_view) override { return false; }
    zelk::fw::Result<zelk::fw::MenuItem> create_menu_item(std::string id, std::string label) override {
        return zelk::fw::MenuItem{id, label};
    }
    zelk::fw::Result<zelk::fw::Menu> create_menu(std::vector<zelk::fw::MenuItem> items) override {
        return zelk::fw::Menu{items};
    }
    zelk::fw::Status create_tray_icon(zelk::fw::TrayIconOptions) override { return {}; }
    bool has_tray_icon(std::string_view) override { return false; }
    bool tray_icon_shown(std::string_view) override { return false; }
    zelk::fw::Status set_tray_icon_image(std::string_view, const zelk::fw::Image&) override { return {}; }
    zelk::fw::Status set_tray_icon_tooltip(std::string_view, std::string_view) override { return {}; }
    zelk::fw::Status emit(std::string_view event, const zelk::fw::Json& payload) override {
        events.emplace_back(std::string(event), payload);    // one download at a time in these tests
        return std::unexpected(std::string("no web view"));  // a failed event must not matter
    }
    zelk::fw::Status notify(std::string_view, std::string_view) override { return {}; }
    void exit(int) override {}
    void spawn(std::function<void()> task) override { task(); }
    void run_on_main(const std::function<void()>& fn) override { fn(); }
    void spawn_blocking(std::function<void()> work) override {
        ++spawned;
        if (pool == Pool::fail) throw std::runtime_error("no thread available");
        if (pool == Pool::drop) return;
        threads_.emplace_back(std::move(work));
    }

private:
    zelk::fw::ApplicationContext context_;
    std::vector<std::thread> threads_;
};

class DownloadCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        // One folder per test: ctest runs the tests of this fixture side by side.
        fs::create_directories(home_ / ".config");
        // The system's Downloads folder, as the user-dirs file names it.
        std::ofstream(home_ / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Saved Files\"\n";
    }
    zelk::test::TempDir tmp_{"zelk-dl-command"};
    fs::path home_ = tmp_.path;
    zelk::test::EnvOverride home_var_{"HOME", home_};
    zelk::test::EnvOverride config_home_{"XDG_CONFIG_HOME", std::nullopt};
};

TEST_F(DownloadCommandTest, ResolvesWithTheSavedPathAndEmitsProgress) {
    TestHttpServer server([](const HttpRequest&) { return HttpResponse::text(200, "file body"); });
    StubApp app;
    zelk::test::Settlement s;
    zelk::downloads::desktop_download_file(app, "c-f-1", " \t" + server.url("/x") + "\n", "报告.txt", s.resolver());
    app.join();
    ASSERT_EQ(s.calls, 1);
    ASSERT_TRUE(s.ok) << s.value.dump();
    EXPECT_EQ(s.value.get<std::string>(), (home_ / "Saved Files" / "报告.txt").string());
    ASSERT_FALSE(app.events.empty());
    EXPECT_EQ(app.events.back().first, "zelkchat-file-download-progress");
    EXPECT_EQ(app.events.back().second, (zelk::fw::Json{{"id", "c-f-1"}, {"downloaded", 9}, {"total", 9}}));
    EXPECT_EQ(server.requests().at(0).target, "/x");  // the trimmed URL was fetched
}

TEST_F(DownloadCommandTest, RefusesOtherSchemesBeforeAnyWork) {
    for (const char* url : {"HTTPS://example.com/a", "ftp://example.com/a", "file:///etc/passwd", "", "example.com"}) {
        StubApp app;
        zelk::test::Settlement s;
        zelk::downloads::desktop_download_file(app, "i", url, "a.txt", s.resolver());
        ASSERT_EQ(s.calls, 1) << url;
        EXPECT_FALSE(s.ok);
        EXPECT_EQ(s.value, zelk::fw::Json("下载地址无效"));
        EXPECT_EQ(app.spawned.load(), 0);
    }
}

TEST_F(DownloadCommandTest, WorkerMessagesAndPoolFailuresReject) {
    TestHttpServer server([](const HttpRequest&) { return HttpResponse::text(404, "no"); });
    {
        StubApp app;
        zelk::test::Settlement s;
        zelk::downloads::desktop_download_file(app, "i", server.url("/gone"), "a.txt", s.resolver());
        app.join();
        ASSERT_EQ(s.calls, 1);
        EXPECT_FALSE(s.ok);
        EXPECT_TRUE(s.value.get<std::string>().starts_with("下载失败：")) << s.value.dump();
    }
    for (auto pool : {StubApp::Pool::drop, StubApp::Pool::fail}) {
        StubApp app;
        app.pool = pool;
        zelk::test::Settlement s;
        zelk::downloads::desktop_download_file(app, "i", server.url("/x"), "a.txt", s.resolver());
        ASSERT_EQ(s.calls, 1);
        EXPECT_FALSE(s.ok);
        EXPECT_TRUE(s.value.get<std::string>().starts_with("下载任务失败：")) << s.value.dump();
    }
}

}  // namespace
