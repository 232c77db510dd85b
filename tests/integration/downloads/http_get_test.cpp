// The native GET against local HTTP and HTTPS servers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "common/http_get.hpp"
#include "test_http_server.hpp"

namespace {

using zelk::http::Failure;
using zelk::test::HttpRequest;
using zelk::test::HttpResponse;
using zelk::test::TestHttpServer;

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
        o.ca_file = zelk::test::TestCertificates::instance().ca_file();
        return o;
    }
};

TEST_P(HttpGetTest, StreamsTheBodyAsSentWithOnlyTheUserAgentSet) {
    const std::string body = zelk::test::pattern_bytes(1'000'003);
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
    const std::string body = zelk::test::pattern_bytes(200'000);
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
        [](const HttpRequest& req) { return HttpResponse::text(req.target == "/missing" ? 404 : 500, "error page"); },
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

// Only 301, 302, 303, 307 and 308 are followed. Any other 3xx, and one of
// those without a Location, is a final answer that is no file: it fails as
// a status, and its body is never handed on.
TEST_P(HttpGetTest, OnlyTheFiveRedirectStatusesAreFollowed) {
    TestHttpServer server(
        [](const HttpRequest& req) {
            if (req.target == "/target") return HttpResponse::text(200, "arrived");
            const int status = std::stoi(req.target.substr(req.target.rfind('/') + 1));
            if (req.target.starts_with("/bare/")) return HttpResponse::text(status, "a redirect page");
            HttpResponse r = HttpResponse::redirect("/target", status);
            r.body = "a redirect page";
            return r;
        },
        GetParam());
    const struct {
        const char* path;
        bool followed;
    } cases[] = {
        {"/to/301", true},   {"/to/302", true},   {"/to/303", true},   {"/to/307", true},
        {"/to/308", true},   {"/to/300", false},  {"/to/304", false},  {"/to/305", false},
        {"/to/306", false},  {"/bare/301", false}, {"/bare/302", false}, {"/bare/307", false},
    };
    for (const auto& c : cases) {
        Collected got;
        auto head = fetch(server.url(c.path), got, options());
        if (c.followed) {
            ASSERT_TRUE(head) << c.path << ": " << head.error().message;
            EXPECT_EQ(got.body, "arrived") << c.path;
            continue;
        }
        ASSERT_FALSE(head) << c.path << " gave " << got.body;
        EXPECT_EQ(head.error().kind, Failure::status) << c.path << ": " << head.error().message;
        EXPECT_EQ(head.error().status, std::stol(std::string(c.path).substr(std::string(c.path).rfind('/') + 1)));
        EXPECT_EQ(got.heads, 0) << c.path;
        EXPECT_TRUE(got.body.empty()) << c.path;
    }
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
            HttpResponse r = HttpResponse::text(200, zelk::test::pattern_bytes(40'000));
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
    auto by_head = zelk::http::get(
        server.url("/"), [](const zelk::http::Head&) { return false; }, {}, options());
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
                         [](const auto& info) {
                             return info.param == TestHttpServer::Scheme::http ? "http" : "https";
                         });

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

// A listener on 127.0.0.1 that accepts its one connection only after a delay
// and then relays it to `target_port`: a TLS handshake through it takes at
// least that long, while the TCP connection itself is up at once.
class SlowAcceptRelay {
public:
    SlowAcceptRelay(std::uint16_t target_port, int delay_ms) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 4);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, target_port, delay_ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            const int client = ::accept(listener_, nullptr, nullptr);
            const int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(target_port);
            if (client >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
                pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
                char buf[16384];
                for (bool open = true; open && ::poll(fds, 2, 10000) > 0;) {
                    for (int i = 0; i < 2 && open; ++i) {
                        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                        open = n > 0 && ::write(fds[1 - i].fd, buf, std::size_t(n)) == n;
                    }
                }
            }
            if (client >= 0) ::close(client);
            ::close(server);
        });
    }
    ~SlowAcceptRelay() {
        thread_.join();
        ::close(listener_);
    }
    std::string url(std::string_view path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// The read time-out counts from the moment the connection is up: a TLS
// handshake that takes longer than it is covered by the connect time-out.
TEST(HttpGetTimeouts, ReadTimeoutStartsOnceTheConnectionIsUp) {
    TestHttpServer server([](const HttpRequest&) { return HttpResponse::text(200, "behind a slow handshake"); },
                          TestHttpServer::Scheme::https);
    SlowAcceptRelay relay(server.port(), 2500);
    zelk::http::Options o;
    o.ca_file = zelk::test::TestCertificates::instance().ca_file();
    o.read_timeout_ms = 1000;
    Collected got;
    auto head = fetch(relay.url("/"), got, o);
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(got.body, "behind a slow handshake");
}

// After a redirect, the next connection's set-up is under the connect
// time-out again, not under the read time-out of the connection before.
TEST(HttpGetTimeouts, ASlowHandshakeAfterARedirectIsNoReadTimeout) {
    TestHttpServer server([](const HttpRequest&) { return HttpResponse::text(200, "behind a slow handshake"); },
                          TestHttpServer::Scheme::https);
    SlowAcceptRelay relay(server.port(), 2500);
    TestHttpServer first([&](const HttpRequest&) { return HttpResponse::redirect(relay.url("/")); });
    zelk::http::Options o;
    o.ca_file = zelk::test::TestCertificates::instance().ca_file();
    o.read_timeout_ms = 1000;
    Collected got;
    auto head = fetch(first.url("/"), got, o);
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(got.body, "behind a slow handshake");
}

TEST(HttpGetTimeouts, TotalTimeoutEndsATransferThatTrickles) {
    TestHttpServer server([](const HttpRequest&) {
        HttpResponse r = HttpResponse::text(200, std::string(200, ' '));
        r.write_size = 1;
        r.pause_between_writes_ms = 100;  // 20 s in all, never 1 s without data
        return r;
    });
    zelk::http::Options o;
    o.total_timeout_ms = 1500;
    Collected got;
    auto head = fetch(server.url("/"), got, o);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, Failure::timeout) << head.error().message;
    EXPECT_LT(got.body.size(), 200u);
}

// keep_https: an https address may be redirected only to https; plain http
// addresses and requests without the setting follow redirects as before.
TEST(HttpGetRedirects, KeepHttpsRefusesADowngrade) {
    TestHttpServer plain([](const HttpRequest&) { return HttpResponse::text(200, "plain"); });
    TestHttpServer secure(
        [&](const HttpRequest& req) {
            if (req.target == "/down") return HttpResponse::redirect(plain.url("/x"));
            if (req.target == "/across") return HttpResponse::redirect("/x", 301);
            return HttpResponse::text(200, "secure");
        },
        TestHttpServer::Scheme::https);
    zelk::http::Options o;
    o.ca_file = zelk::test::TestCertificates::instance().ca_file();
    o.keep_https = true;

    Collected refused;
    auto down = fetch(secure.url("/down"), refused, o);
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().kind, Failure::insecure_redirect) << down.error().message;
    EXPECT_NE(down.error().message.find(plain.url("/x")), std::string::npos) << down.error().message;
    EXPECT_EQ(refused.heads, 0);
    EXPECT_EQ(plain.request_count(), 0u);

    Collected across;
    ASSERT_TRUE(fetch(secure.url("/across"), across, o));
    EXPECT_EQ(across.body, "secure");

    o.keep_https = false;
    Collected followed;
    ASSERT_TRUE(fetch(secure.url("/down"), followed, o));
    EXPECT_EQ(followed.body, "plain");
}

// One plain number (an optional "+", digits, 64 bits), or the same number in
// every value; anything else is unusable, and so is the response.
TEST(HttpGetHead, ContentLengthForms) {
    const struct {
        std::vector<const char*> lines;
        std::optional<std::uint64_t> value;
        bool unusable;
    } cases[] = {
        {{"0"}, 0, false},
        {{"12345"}, 12345, false},
        {{"+5"}, 5, false},
        {{"007"}, 7, false},
        {{"18446744073709551615"}, UINT64_MAX, false},
        {{"5", "5"}, 5, false},
        {{"5, 5,5"}, 5, false},
        {{}, std::nullopt, false},
        {{"18446744073709551616"}, std::nullopt, true},
        {{""}, std::nullopt, true},
        {{"-1"}, std::nullopt, true},
        {{"+"}, std::nullopt, true},
        {{"++1"}, std::nullopt, true},
        {{"1e3"}, std::nullopt, true},
        {{"\xef\xbc\x91"}, std::nullopt, true},  // a full-width digit
        {{"12a"}, std::nullopt, true},
        {{"5 5"}, std::nullopt, true},
        {{"0x10"}, std::nullopt, true},
        {{"5", "6"}, std::nullopt, true},
        {{"5, 6"}, std::nullopt, true},
        {{"5,"}, std::nullopt, true},
    };
    for (const auto& c : cases) {
        zelk::http::Head head;
        std::string shown;
        for (const char* line : c.lines) {
            head.headers.emplace_back("content-length", line);
            shown += std::string("[") + line + "]";
        }
        EXPECT_EQ(head.content_length(), c.value) << shown;
        EXPECT_EQ(head.content_length_unusable(), c.unusable) << shown;
    }
}

}  // namespace
