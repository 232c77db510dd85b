#include <gtest/gtest.h>

#include <cstdlib>

#include "support/env_override.hpp"
#include "test_http_server.hpp"
#include "updater/check.hpp"
#include "common/result.hpp"

using namespace zelk::updater;
using zelk::test::HttpRequest;
using zelk::test::HttpResponse;
using zelk::test::TestHttpServer;

namespace {

// Clears the source variable for one test (a test may set it), and puts it
// back after.
struct MetadataVariable : zelk::test::EnvOverride {
    MetadataVariable() : EnvOverride("ZELKCHAT_UPDATE_METADATA_URL", std::nullopt) {}
};

HttpResponse json_body(std::string body) {
    HttpResponse r = HttpResponse::text(200, std::move(body));
    r.headers = {{"Content-Type", "application/json"}};
    return r;
}

class UpdaterCheck : public ::testing::Test {
protected:
    UpdaterCheck() : server([this](const HttpRequest& req) { return respond(req); }, TestHttpServer::Scheme::https) {
        options.ca_file = server.ca_file();
    }

    HttpResponse respond(const HttpRequest& req) {
        if (req.target == "/newer") return json_body(R"({"version":" v2.1.0 ","url":" https://cdn.test/z.exe "})");
        if (req.target == "/pc")
            return json_body(R"({"version":"9","pc_version":"2.0.11","url":"https://a","pc_url":"https://b"})");
        if (req.target == "/same") return json_body(R"({"version":"2.0.10","url":"https://a"})");
        if (req.target == "/older") return json_body(R"({"version":"2.0.9","url":"https://a"})");
        if (req.target == "/beta") return json_body(R"({"version":"2.0.10-beta","url":"https://a"})");
        if (req.target == "/next") return json_body(R"({"version":"next","url":"https://a"})");
        if (req.target == "/noinstaller") return json_body(R"({"version":"2.1","pc_url":"","url":"https://a"})");
        if (req.target == "/empty") return json_body("{}");
        if (req.target == "/other") return json_body(R"({"notes":[1,2,{"x":null}],"pc_version":null})");
        if (req.target == "/dup") return json_body(R"({"version":"2.1","version":"2.2"})");
        if (req.target == "/number") return json_body(R"({"version":2.1})");
        if (req.target == "/trailing") return json_body(R"({"version":"2.1"} {})");
        if (req.target == "/404") return HttpResponse::text(404, "missing");
        if (req.target == "/500") return HttpResponse::text(500, "broken");
        if (req.target == "/204") return HttpResponse::text(204, "");
        if (req.target == "/moved") return HttpResponse::redirect("/newer");
        if (req.target == "/moved-nowhere") return HttpResponse::text(302, R"({"version":"9.9","url":"https://a"})");
        if (req.target == "/slowhead") {
            HttpResponse r = json_body("{}");
            r.delay_headers_ms = 3000;
            return r;
        }
        if (req.target == "/stall") {
            HttpResponse r = json_body(R"({"version":"2.1","url":"https://a"})");
            r.stall_after_bytes = 5;
            r.stall_ms = 3000;
            return r;
        }
        if (req.target == "/cut") {
            HttpResponse r = json_body(R"({"version":"2.1"})");
            r.declared_length = 100;
            return r;
        }
        if (req.target == "/bad-then-stall") {
            // The fault is in the first bytes; the rest would take long to come.
            HttpResponse r = json_body(R"({"version":2.1,"url":"https://a"})");
            r.stall_after_bytes = 20;
            r.stall_ms = 20000;
            return r;
        }
        if (req.target == "/at-limit" || req.target == "/over-limit") {
            // A valid document of exactly 1 MiB, or one byte more.
            const std::string head = R"({"version":"2.1","url":"https://a","notes":")";
            const std::size_t size = req.target == "/at-limit" ? kMaxMetadataSize : kMaxMetadataSize + 1;
            return json_body(head + std::string(size - head.size() - 2, 'n') + "\"}");
        }
        if (req.target == "/huge-string") {
            // One string far larger than any document, with no length given.
            HttpResponse r = json_body(R"({"version":")" + std::string(4u << 20, 'v'));
            r.framing = HttpResponse::Framing::until_close;
            return r;
        }
        if (req.target == "/trickle") {
            // "{", then a blank every 100 ms; the document would be whole
            // (and name a newer version) only after a minute.
            HttpResponse r = json_body("{" + std::string(600, ' ') + R"("version":"9.9","url":"https://a"})");
            r.write_size = 1;
            r.pause_between_writes_ms = 100;
            return r;
        }
        if (req.target == "/to-http") return HttpResponse::redirect(plain_url);
        return HttpResponse::text(404, "unknown");
    }

    zelk::Result<UpdateCheckResult> check(std::optional<std::string> url) {
        return check_for_update("2.0.10", url, options);
    }

    MetadataVariable variable;
    std::string plain_url;  // set by a test that redirects to plain http
    TestHttpServer server;
    zelk::http::Options options;
};

UpdateCheckResult result(std::optional<std::string> latest, bool available, std::optional<std::string> url,
                         const char* message) {
    return UpdateCheckResult{"2.0.10", std::move(latest), available, std::move(url), message};
}

}  // namespace

TEST_F(UpdaterCheck, Outcomes) {
    const std::nullopt_t none = std::nullopt;
    const struct {
        const char* path;
        UpdateCheckResult expected;
    } cases[] = {
        {"/newer", result("2.1.0", true, "https://cdn.test/z.exe", "发现新版本")},
        {"/moved", result("2.1.0", true, "https://cdn.test/z.exe", "发现新版本")},
        {"/pc", result("2.0.11", true, "https://b", "发现新版本")},
        {"/same", result("2.0.10", false, none, "已是最新版本")},
        {"/older", result("2.0.9", false, none, "已是最新版本")},
        {"/beta", result("2.0.10-beta", false, none, "已是最新版本")},
        {"/next", result("next", false, none, "无法识别服务器上的版本号")},
        {"/noinstaller", result("2.1", false, none, "服务器暂未提供安装包")},
        {"/empty", result(none, false, none, "服务器暂未发布 PC 版本")},
        {"/other", result(none, false, none, "服务器暂未发布 PC 版本")},
    };
    for (const auto& c : cases) {
        const auto r = check(server.url(c.path));
        ASSERT_TRUE(r) << c.path << ": " << r.error();
        EXPECT_EQ(*r, c.expected) << c.path;
    }
}

TEST_F(UpdaterCheck, Errors) {
    // The rows of the read time-out (a late head, a stall) shorten it; the
    // others run with the production value.
    const struct {
        const char* path;
        const char* prefix;
        bool short_read_timeout = false;
    } cases[] = {
        {"/404", "无法连接更新服务器："},
        {"/500", "无法连接更新服务器："},
        {"/slowhead", "无法连接更新服务器：", true},
        {"/moved-nowhere", "无法连接更新服务器："},
        {"/204", "更新信息格式错误："},
        {"/dup", "更新信息格式错误："},
        {"/number", "更新信息格式错误："},
        {"/trailing", "更新信息格式错误："},
        {"/stall", "更新信息格式错误：", true},
        {"/cut", "更新信息格式错误："},
    };
    const long production_read_timeout = options.read_timeout_ms;
    for (const auto& c : cases) {
        options.read_timeout_ms = c.short_read_timeout ? 1000 : production_read_timeout;
        const auto r = check(server.url(c.path));
        ASSERT_FALSE(r) << c.path;
        EXPECT_TRUE(r.error().starts_with(c.prefix)) << c.path << ": " << r.error();
        EXPECT_GT(r.error().size(), std::string_view(c.prefix).size()) << c.path;  // the detail follows
    }
    options.read_timeout_ms = production_read_timeout;
    const auto status = check(server.url("/404"));
    EXPECT_NE(status.error().find("404"), std::string::npos) << status.error();
}

TEST_F(UpdaterCheck, BodyIsJudgedAsItArrives) {
    // The reader rejects the number at once instead of waiting for the
    // stalled rest of the body (which would end in a time-out).
    const auto r = check(server.url("/bad-then-stall"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("invalid type: a number"), std::string::npos) << r.error();
}

TEST_F(UpdaterCheck, SourceRules) {
    const std::nullopt_t none = std::nullopt;
    const auto no_source = result(none, false, none, "未配置更新源");
    for (const std::optional<std::string>& url :
         {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"   "},
          std::optional<std::string>{"HTTPS://127.0.0.1/newer"}, std::optional<std::string>{"ftp://127.0.0.1/newer"}}) {
        const auto r = check(url);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, no_source) << url.value_or("(none)");
    }
    EXPECT_EQ(server.request_count(), 0u);

    // White space around the page's address is not sent.
    auto r = check("\u3000 " + server.url("/newer") + "\n");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->available);

    // "http://" alone passes the prefix test and then cannot connect.
    r = check("http://");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("无法连接更新服务器：")) << r.error();
}

TEST_F(UpdaterCheck, VariableOverridesThePageAddress) {
    // Set to an address: that one is fetched, the page's is not.
    variable.set(" " + server.url("/same") + " ");
    auto r = check(server.url("/newer"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->message, "已是最新版本");
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/same");

    // Set but empty: no source, even with a valid page address.
    variable.set("");
    r = check(server.url("/newer"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->message, "未配置更新源");
    EXPECT_FALSE(r->latest_version);
    EXPECT_EQ(server.request_count(), 1u);

    // Read on every check: unset again, the page's address counts.
    variable.unset();
    r = check(server.url("/newer"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->message, "发现新版本");

    // A value that is not UTF-8 is passed over.
    variable.set("\xff" + server.url("/same"));
    r = check(server.url("/newer"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->message, "发现新版本");
}

TEST_F(UpdaterCheck, SendsOnlyTheUserAgent) {
    ASSERT_TRUE(check(server.url("/newer")));
    const auto req = server.requests().at(0);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.header("user-agent"), "ZelkChat-Desktop/2.0.10");
    EXPECT_FALSE(req.header("accept-encoding"));
}

// The document may take up to 1 MiB; a larger body is a format error as soon
// as it passes the limit, however the server frames it.
TEST_F(UpdaterCheck, MetadataIsLimitedToOneMebibyte) {
    const auto at = check(server.url("/at-limit"));
    ASSERT_TRUE(at) << at.error();
    EXPECT_EQ(at->message, "发现新版本");
    for (const char* path : {"/over-limit", "/huge-string"}) {
        const auto over = check(server.url(path));
        ASSERT_FALSE(over) << path;
        EXPECT_TRUE(over.error().starts_with("更新信息格式错误：")) << over.error();
        EXPECT_NE(over.error().find("1048576"), std::string::npos) << over.error();
    }
}

// A server that keeps the body trickling in never keeps the check pending:
// it ends by its deadline (lowered here) with the document unread.
TEST_F(UpdaterCheck, ATricklingServerEndsByTheDeadline) {
    options.total_timeout_ms = 1500;
    const auto r = check(server.url("/trickle"));
    ASSERT_FALSE(r) << "the document arrived whole: " << r->message;
    EXPECT_TRUE(r.error().starts_with("更新信息格式错误：")) << r.error();
}

TEST_F(UpdaterCheck, AnHttpsAddressIsNeverRedirectedToPlainHttp) {
    TestHttpServer plain([](const HttpRequest&) { return json_body(R"({"version":"9.9","url":"https://a"})"); });
    plain_url = plain.url("/meta");
    const auto r = check(server.url("/to-http"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("无法连接更新服务器：")) << r.error();
    EXPECT_EQ(plain.request_count(), 0u);
}

// Whether the metadata came over plain http goes with the result (not into
// the page's answer): an installer it names is then checked more strictly.
TEST_F(UpdaterCheck, TheResultSaysWhetherTheMetadataCameOverPlainHttp) {
    TestHttpServer plain([](const HttpRequest&) { return json_body(R"({"version":"9.9","url":"https://a/z.exe"})"); });
    const auto over_http = check(plain.url("/meta"));
    ASSERT_TRUE(over_http) << over_http.error();
    EXPECT_TRUE(over_http->available);
    EXPECT_TRUE(over_http->metadata_over_plain_http);
    EXPECT_FALSE(update_check_result_json(*over_http).contains("metadata_over_plain_http"));

    const auto over_https = check(server.url("/newer"));
    ASSERT_TRUE(over_https) << over_https.error();
    EXPECT_FALSE(over_https->metadata_over_plain_http);
}
