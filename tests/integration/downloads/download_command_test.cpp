// The download command through the fake application.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "downloads/download.hpp"
#include "platform/framework/fake/fake_app.hpp"
#include "support/env_override.hpp"
#include "support/recording_resolver.hpp"
#include "support/temp_dir.hpp"
#include "test_http_server.hpp"

namespace {

namespace fs = std::filesystem;
using zelk::test::HttpRequest;
using zelk::test::HttpResponse;
using zelk::test::TestHttpServer;
using zelk::fw::fake::BlockingPool;
using zelk::fw::fake::FakeApp;

class DownloadCommandTest : public ::testing::Test {
protected:
    // Each test gets its own HOME, so fixtures running side by side never share a Downloads
    // folder.
    void SetUp() override {
        // One folder per test: ctest runs the tests of this fixture side by side.
        fs::create_directories(home_ / ".config");
        // The system's Downloads folder, as the user-dirs file names it.
        std::ofstream(home_ / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Saved Files\"\n";
    }
    zelk::test::TempDir tmp_{"zelk-dl-command"};
    fs::path home_ = tmp_.path;
    zelk::test::EnvOverride home_var_{"HOME", home_};
    // XDG_CONFIG_HOME is unset, so the user-dirs file is found under HOME/.config.
    zelk::test::EnvOverride config_home_{"XDG_CONFIG_HOME", std::nullopt};
};

TEST_F(DownloadCommandTest, ResolvesWithTheSavedPathAndEmitsProgress) {
    TestHttpServer server([](const HttpRequest&) { return HttpResponse::text(200, "file body"); });
    FakeApp app;
    // Makes every event emit fail, yet the download must still resolve.
    app.fail("emit");  // a failed event must not matter
    zelk::test::Settlement s;
    // The URL is padded with white space on both sides, and the file name is non-ASCII.
    zelk::downloads::desktop_download_file(app, "c-f-1", " \t" + server.url("/x") + "\n", "报告.txt", s.resolver());
    app.wait_idle();
    ASSERT_EQ(s.calls, 1);
    ASSERT_TRUE(s.ok) << s.value.dump();
    EXPECT_EQ(s.value.get<std::string>(), (home_ / "Saved Files" / "报告.txt").string());
    const auto events = app.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "zelkchat-file-download-progress");
    // "file body" is 9 bytes, so the last progress event reports 9 of 9.
    EXPECT_EQ(events.back().payload, (zelk::fw::Json{{"id", "c-f-1"}, {"downloaded", 9}, {"total", 9}}));
    EXPECT_EQ(server.requests().at(0).target, "/x");  // the trimmed URL was fetched
}

TEST_F(DownloadCommandTest, RefusesOtherSchemesBeforeAnyWork) {
    // An uppercase scheme, other schemes, a blank URL and a host without a scheme are each refused
    // at once: one settlement, and no blocking task spawned.
    for (const char* url : {"HTTPS://example.com/a", "ftp://example.com/a", "file:///etc/passwd", "", "example.com"}) {
        FakeApp app;
        zelk::test::Settlement s;
        zelk::downloads::desktop_download_file(app, "i", url, "a.txt", s.resolver());
        ASSERT_EQ(s.calls, 1) << url;
        EXPECT_FALSE(s.ok);
        EXPECT_EQ(s.value, zelk::fw::Json("下载地址无效"));
        EXPECT_EQ(app.blocking_spawned(), 0);
    }
}

TEST_F(DownloadCommandTest, WorkerMessagesAndPoolFailuresReject) {
    TestHttpServer server([](const HttpRequest&) { return HttpResponse::text(404, "no"); });
    {
        FakeApp app;
        zelk::test::Settlement s;
        zelk::downloads::desktop_download_file(app, "i", server.url("/gone"), "a.txt", s.resolver());
        app.wait_idle();
        ASSERT_EQ(s.calls, 1);
        EXPECT_FALSE(s.ok);
        // A server error reaches the caller as a rejection with the download-failed prefix.
        EXPECT_TRUE(s.value.get<std::string>().starts_with("下载失败：")) << s.value.dump();
    }
    // A pool that drops the task or throws still settles the call once, with the task-failed
    // prefix.
    for (auto pool : {BlockingPool::drops, BlockingPool::throws}) {
        FakeApp app;
        app.set_blocking_pool(pool);
        zelk::test::Settlement s;
        zelk::downloads::desktop_download_file(app, "i", server.url("/x"), "a.txt", s.resolver());
        ASSERT_EQ(s.calls, 1);
        EXPECT_FALSE(s.ok);
        EXPECT_TRUE(s.value.get<std::string>().starts_with("下载任务失败：")) << s.value.dump();
    }
}

}  // namespace
