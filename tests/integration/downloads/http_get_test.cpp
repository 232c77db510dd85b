// The native GET against local HTTP and HTTPS servers.
#include <gtest/gtest.h>

#include <string>

#include "common/http_get.hpp"
#include "test_http_server.hpp"

namespace {

using zelk::http::Failure;
using zelk::testing::HttpRequest;
using zelk::testing::HttpResponse;
using zelk::testing::TestHttpServer;

struct Collected {
    std::string body;
    std::size_t chunks = 0;
    std::size_t largest_chunk = 0;
    int heads = 0;
};

std::expected<zelk::http::Head, zelk::http::Error> fetch(const std::string& url, Collected& out,
                                                          zelk::http::Options options = {}) {
    return zelk::http::get(
        url,
        [&](const zelk::http::Head&) {
            ++out.heads;
            return true;
        },
        [&](std::span<const std::uint8_t> chunk) {
            out.body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            ++out.chunks;
            out.largest_chunk = std::max(out.largest_chunk, chunk.size());
            return true;
        },
        options);
}

class HttpGetTest : public ::testing::TestWithParam<TestHttpServer::Scheme> {
protected:
    zelk::http::Options options() const {
        zelk::http::Options o;
        o.ca_file = zelk::testing::TestCertificates::instance().ca_file();
        return o;
    }
};

TEST_P(HttpGetTest, StreamsTheBodyAsSentWithOnlyTheUserAgentSet) {
    const std::string body = zelk::testing::pattern_bytes(1'000'003);
    TestHttpServer server(
        [&](const HttpRequest&) {
            HttpResponse r = HttpResponse::text(200, body);
            r.headers.emplace_back("Content-Encoding", "gzip");  // must not be decoded
            r.headers.emplace_back("X-Custom", "  spaced  ");
            return r;
        },
        GetParam());
    Collected got;
    auto head = fetch(server.url("/file?x=1"), got, options());
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->content_length(), body.size());
    EXPECT_EQ(head->header("x-custom"), "spaced");
    EXPECT_EQ(head->header("content-encoding"), "gzip");
    EXPECT_EQ(head->effective_url, server.url("/file?x=1"));
    EXPECT_EQ(got.body, body);
    EXPECT_EQ(got.heads, 1);
    EXPECT_LE(got.largest_chunk, zelk::http::kMaxChunk);

    ASSERT_EQ(server.request_count(), 1u);
    const HttpRequest req = server.requests()[0];
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/file?x=1");
    EXPECT_EQ(req.header("user-agent"), "ZelkChat-Desktop/2.0.10");
    EXPECT_FALSE(req.header("accept-encoding"));
    EXPECT_FALSE(req.header("cookie"));
    EXPECT_FALSE(req.header("authorization"));
}

TEST_P(HttpGetTest, ChunkedAndCloseDelimitedAndEmptyBodies) {
    const std::string body = zelk::testing::pattern_bytes(200'000);
    TestHttpServer server(
        [&](const HttpRequest& req) {
            HttpResponse r = HttpResponse::text(200, req.target == "/empty" ? "" : body);
            if (req.target == "/chunked") r.framing = HttpResponse::Framing::chunked;
            if (req.target == "/close") r.framing = HttpResponse::Framing::until_close;
            return r;
        },
        GetParam());
    for (const char* path : {"/chunked", "/close"}) {
        Collected got;
        auto head = fetch(server.url(path), got, options());
        ASSERT_TRUE(head) << path << ": " << head.error().message;
        EXPECT_EQ(head->content_length(), std::nullopt) << path;
        EXPECT_EQ(got.body, body) << path;
    }
    Collected got;
    auto head = fetch(server.url("/empty"), got, options());
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(head->content_length(), 0u);
    EXPECT_EQ(got.heads, 1);  // the head arrives even without a body
    EXPECT_EQ(got.chunks, 0u);
}

TEST_P(HttpGetTest, ErrorStatusesFailNamingTheAddressAndStatus) {
    TestHttpServer server(
        [](const HttpRequest& req) {
            return HttpResponse::text(req.target == "/missing" ? 404 : 500, "error page");
        },
        GetParam());
    for (auto [path, status, text] : {std::tuple{"/missing", 404L, "404"}, std::tuple{"/broken", 500L, "500"}}) {
        Collected got;
        auto head = fetch(server.url(path), got, options());
        ASSERT_FALSE(head) << path;
        EXPECT_EQ(head.error().kind, Failure::status);
        EXPECT_EQ(head.error().status, status);
        EXPECT_NE(head.error().message.find(text), std::string::npos) << head.error().message;
        EXPECT_NE(head.error().message.find(server.url(path)), std::string::npos) << head.error().message;
        EXPECT_EQ(got.heads, 0);
        EXPECT_TRUE(got.body.empty());  // the error page is never handed on
    }
}

TEST_P(HttpGetTest, FollowsFiveRedirectsButNotSix) {
    // /hop/N redirects to /hop/N-1; /hop/0 is the file.
    TestHttpServer server(
        [](const HttpRequest& req) {
            const int n = std::stoi(req.target.substr(5));
            if (n == 0) return HttpResponse::text(200, "arrived");
            return HttpResponse::redirect("/hop/" + std::to_string(n - 1), n % 2 ? 302 : 301);
        },
        GetParam());
    Collected got;
    auto head = fetch(server.url("/hop/5"), got, options());
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(got.body, "arrived");
    EXPECT_EQ(head->effective_url, server.url("/hop/0"));
    EXPECT_EQ(got.heads, 1);

    Collected six;
    auto failed = fetch(server.url("/hop/6"), six, options());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, Failure::too_many_redirects);
    EXPECT_EQ(six.heads, 0);
}

TEST_P(HttpGetTest, ShortBodyIsReportedIncomplete) {
    TestHttpServer server(
        [](const HttpRequest&) {
            HttpResponse r = HttpResponse::text(200, "only part");
            r.declared_length = 1000;
            return r;
        },
        GetParam());
    Collected got;
    auto head = fetch(server.url("/short"), got, options());
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, Failure::body_incomplete) << head.error().message;
    EXPECT_EQ(got.body, "only part");
}

TEST_P(HttpGetTest, StallBeyondTheReadTimeoutFailsButSlowDataDoesNot) {
    TestHttpServer server(
        [](const HttpRequest& req) {
            HttpResponse r = HttpResponse::text(200, zelk::testing::pattern_bytes(40'000));
            if (req.target == "/stall") {
                r.stall_after_bytes = 10'000;
                r.stall_ms = 4000;
            } else {
                // Data keeps coming, a little at a time, for longer than the time-out.
                r.write_size = 10'000;
                r.pause_between_writes_ms = 400;
            }
            return r;
        },
        GetParam());
    auto o = options();
    o.read_timeout_ms = 1000;
    Collected stalled;
    auto head = fetch(server.url("/stall"), stalled, o);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, Failure::timeout) << head.error().message;
    EXPECT_EQ(stalled.body.size(), 10'000u);

    Collected slow;
    auto ok = fetch(server.url("/slow"), slow, o);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(slow.body.size(), 40'000u);
}

TEST_P(HttpGetTest, CallbacksCanStopTheTransfer) {
    TestHttpServer server([](const HttpRequest&) { return HttpResponse::text(200, std::string(300'000, 'x')); },
                          GetParam());
    auto by_head = zelk::http::get(server.url("/"), [](const zelk::http::Head&) { return false; }, {}, options());
    ASSERT_FALSE(by_head);
    EXPECT_EQ(by_head.error().kind, Failure::aborted);

    std::size_t seen = 0;
    auto by_data = zelk::http::get(
        server.url("/"), {},
        [&](std::span<const std::uint8_t> c) {
            seen += c.size();
            return false;
        },
        options());
    ASSERT_FALSE(by_data);
    EXPECT_EQ(by_data.error().kind, Failure::aborted);
    EXPECT_GT(seen, 0u);
}

INSTANTIATE_TEST_SUITE_P(Schemes, HttpGetTest,
                         ::testing::Values(TestHttpServer::Scheme::http, TestHttpServer::Scheme::https),
                         [](const auto& info) { return info.param == TestHttpServer::Scheme::http ? "http" : "https"; });

TEST(HttpGet, RefusesOtherSchemesAndUntrustedCertificates) {
    for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/hostname", "gopher://127.0.0.1/"}) {
        auto r = zelk::http::get(url, {}, {});
        ASSERT_FALSE(r) << url;
    }
    TestHttpServer server([](const HttpRequest&) { return HttpResponse::text(200, "secret"); },
                          TestHttpServer::Scheme::https);
    Collected got;
    auto r = fetch(server.url("/"), got);  // the throwaway CA is not trusted here
    ASSERT_FALSE(r);
    EXPECT_TRUE(got.body.empty());
}

TEST(HttpGet, RedirectToAnotherSchemeIsRefused) {
    TestHttpServer server([](const HttpRequest&) { return HttpResponse::redirect("file:///etc/hostname"); });
    Collected got;
    auto r = fetch(server.url("/"), got);
    ASSERT_FALSE(r);
    EXPECT_TRUE(got.body.empty());
}

TEST(HttpGet, ConnectionRefusedIsAConnectFailure) {
    std::string url;
    {
        TestHttpServer server([](const HttpRequest&) { return HttpResponse::text(200, ""); });
        url = server.url("/");
    }  // the port is closed again
    Collected got;
    auto r = fetch(url, got);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Failure::connect) << r.error().message;
    EXPECT_FALSE(r.error().message.empty());
}

TEST(HttpGetHead, ContentLengthIsStrictlyDigits) {
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"0", 0},
        {"12345", 12345},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+5", std::nullopt},
        {"5 5", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        zelk::http::Head head;
        head.headers.emplace_back("content-length", text);
        EXPECT_EQ(head.content_length(), expected) << '"' << text << '"';
    }
    EXPECT_EQ(zelk::http::Head{}.content_length(), std::nullopt);
}

}  // namespace
