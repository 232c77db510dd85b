// The WinHTTP GET and the two downloads that use it, against a local server.
#include <gtest/gtest.h>

#include "common/http_get.hpp"
#include "common/path_text.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "downloads/download.hpp"
#include "loopback_server.hpp"
#include "platform/os/os.hpp"
#include "updater/download.hpp"
#include "updater/folder.hpp"
#include "updater/update_state.hpp"
#include "win_test_support.hpp"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using http::Failure;
using test::LoopbackServer;
using test::Request;
using test::Response;

// Deterministic bytes (i*131+7) mod 251: i=0 gives 7, i=1 gives 138, i=2 gives 18. Since 251 is
// prime and 131 is not a multiple of it, every value 0..250 occurs once in each run of 251 bytes,
// so a dropped or shifted byte shows up as a mismatch.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = char((i * 131 + 7) % 251);
    return s;
}

// body gathers every chunk in order. largest records the biggest chunk, to check the kMaxChunk
// bound. heads counts calls of the head callback.
struct Collected {
    std::string body;
    std::size_t largest = 0;
    int heads = 0;
};

// Runs http::get with callbacks that always return true, so only the transfer itself can fail. It
// returns the final Head or the error.
std::expected<http::Head, http::Error> fetch(const std::string& url, Collected& out, http::Options options = {}) {
    return http::get(
        url,
        [&](const http::Head&) {
            ++out.heads;
            return true;
        },
        [&](std::span<const std::uint8_t> chunk) {
            out.body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            out.largest = std::max(out.largest, chunk.size());
            return true;
        },
        options);
}

// Routes of the test server.
Response route(const Request& r, const std::string& big) {
    const std::string& t = r.target;
    if (t == "/file?x=1") {
        Response res{.body = big};
        res.headers = {{"Content-Encoding", "gzip"}, {"X-Custom", "  spaced  "}};
        return res;
    }
    if (t == "/missing") return Response{.status = 404, .reason = "Not Found", .body = "no"};
    if (t == "/broken") return Response{.status = 500, .reason = "Internal Server Error", .body = "x"};
    if (t.starts_with("/hop/")) {
        // /hop/n redirects to n-1 until n is 0. An odd n sends 302 with a relative Location such
        // as "4", which resolves against /hop/5 to /hop/4. An even n sends 301 with an absolute
        // path. So /hop/5 takes exactly five redirects.
        const int n = std::stoi(t.substr(5));
        if (n == 0) return Response{.body = "arrived"};
        Response res{.status = n % 2 ? 302 : 301, .reason = "Moved"};
        // Relative and absolute targets by turns.
        res.headers = {{"Location", n % 2 ? std::to_string(n - 1) : "/hop/" + std::to_string(n - 1)}};
        return res;
    }
    if (t == "/to-ftp")
        return Response{.status = 302, .reason = "Found", .headers = {{"Location", "ftp://127.0.0.1/x"}}};
    // Content-Length says 10, but only 3 bytes come before the connection closes.
    if (t == "/short") return Response{.body = "abc", .claimed_length = 10};
    if (t == "/stall") return Response{.body = "late", .stall_before_body = std::chrono::milliseconds(3000)};
    if (t == "/slow")
        return Response{.body = pattern(2000), .split_after = 1000, .split_pause = std::chrono::milliseconds(600)};
    if (t == "/no-length") return Response{.body = "until close", .send_length = false};
    if (t == "/empty") return Response{};
    return Response{.status = 404, .reason = "Not Found"};
}

class WindowsHttp : public ::testing::Test {
protected:
    std::string big = pattern(1'000'003);
    // Declared after big, so big is built before the server can accept. The handler reads big at
    // request time through this.
    LoopbackServer server{[this](const Request& r) { return route(r, big); }};
};

// Besides the body, this checks that header lookup ignores case ("x-custom" finds "X-Custom") and
// that values lose surrounding spaces. Request header names are compared lowercase because the
// server stores them that way.
TEST_F(WindowsHttp, StreamsTheBodyAsSentWithOnlyTheUserAgentSet) {
    Collected got;
    auto head = fetch(server.url("/file?x=1"), got);
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(got.heads, 1);
    EXPECT_EQ(got.body, big) << "a body marked gzip is handed on undecoded";
    EXPECT_LE(got.largest, http::kMaxChunk);
    EXPECT_EQ(head->header("x-custom"), "spaced");
    EXPECT_EQ(head->content_length(), big.size());
    EXPECT_EQ(head->effective_url, server.url("/file?x=1"));

    const auto requests = server.requests();
    // Exactly one request: the client neither retries nor sends a second request for the body.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("user-agent"), "ZelkChat-Desktop/2.0.10");
    EXPECT_EQ(requests[0].header("accept"), "*/*");
    EXPECT_FALSE(requests[0].has_header("accept-encoding"));
    EXPECT_FALSE(requests[0].has_header("cookie"));
}

// Without a length, the body runs until the server closes. An empty body still produces one head
// callback.
TEST_F(WindowsHttp, BodiesWithoutLengthAndEmptyBodies) {
    Collected a, b;
    ASSERT_TRUE(fetch(server.url("/no-length"), a));
    EXPECT_EQ(a.body, "until close");
    ASSERT_TRUE(fetch(server.url("/empty"), b));
    EXPECT_EQ(b.body, "");
    EXPECT_EQ(b.heads, 1);
}

TEST_F(WindowsHttp, ErrorStatusesFailNamingTheAddressAndStatus) {
    for (const auto& [path, status, text] :
         {std::tuple{"/missing", 404, "404 Not Found"}, std::tuple{"/broken", 500, "500 Internal Server Error"}}) {
        Collected got;
        auto r = fetch(server.url(path), got);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Failure::status);
        EXPECT_EQ(r.error().status, status);
        EXPECT_NE(r.error().message.find(text), std::string::npos) << r.error().message;
        EXPECT_NE(r.error().message.find(server.url(path)), std::string::npos) << r.error().message;
        // An error status fails before the head callback, so no callback sees the 404 or 500
        // response.
        EXPECT_EQ(got.heads, 0);
        EXPECT_EQ(got.body, "");
    }
}

TEST_F(WindowsHttp, FollowsFiveRedirectsButNotSix) {
    Collected five;
    auto ok = fetch(server.url("/hop/5"), five);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(five.body, "arrived");
    // effective_url is the address after the last redirect, not the one asked for.
    EXPECT_EQ(ok->effective_url, server.url("/hop/0"));
    Collected six;
    auto failed = fetch(server.url("/hop/6"), six);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, Failure::too_many_redirects);
    EXPECT_EQ(six.heads, 0);
    Collected other;
    auto ftp = fetch(server.url("/to-ftp"), other);
    ASSERT_FALSE(ftp);
    // The ftp target is refused before any head is handed on. Its error kind is not pinned down
    // here.
    EXPECT_EQ(other.heads, 0);
}

TEST_F(WindowsHttp, ShortBodyStallAndSlowData) {
    Collected shorter;
    auto s = fetch(server.url("/short"), shorter);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, Failure::body_incomplete) << s.error().message;

    http::Options quick;
    // 1000 ms: shorter than the 3000 ms stall of /stall, longer than the 600 ms pause of /slow.
    quick.read_timeout_ms = 1000;
    Collected stalled;
    auto t = fetch(server.url("/stall"), stalled, quick);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, Failure::timeout) << t.error().message;

    Collected slow;
    auto ok = fetch(server.url("/slow"), slow, quick);
    ASSERT_TRUE(ok) << "pauses shorter than the read time-out are fine: " << ok.error().message;
    EXPECT_EQ(slow.body, pattern(2000));
}

// Returning false from either callback ends the transfer as aborted. When the data callback
// refuses its first chunk, at most one chunk's worth has been seen.
TEST_F(WindowsHttp, CallbacksCanStopTheTransfer) {
    auto by_head = http::get(server.url("/file?x=1"), [](const http::Head&) { return false; }, {});
    ASSERT_FALSE(by_head);
    EXPECT_EQ(by_head.error().kind, Failure::aborted);
    std::size_t seen = 0;
    auto by_data = http::get(server.url("/file?x=1"), {}, [&](std::span<const std::uint8_t> c) {
        seen += c.size();
        return false;
    });
    ASSERT_FALSE(by_data);
    EXPECT_EQ(by_data.error().kind, Failure::aborted);
    EXPECT_LE(seen, http::kMaxChunk);
}

// A Content-Length that is not one plain number fails before any of the body
// is handed on: the client could not tell where the body ends.
TEST(WindowsHttpHead, ContentLengthTable) {
    const std::string body = "0123456789abcdefghijklmnopqrst";  // 30 bytes
    // The target lists the header lines, "~" between them ("_" for a blank).
    LoopbackServer server([&](const Request& r) {
        // No length of the server's own is added, so only the Content-Length lines named by the
        // target reach the client.
        Response res{.body = body, .send_length = false};
        // "/12~30" becomes "12~30", which is sent as two Content-Length lines, "12" and "30". "_"
        // becomes a space, so "3_0" sends "3 0".
        std::string value = r.target.substr(1);
        for (char& c : value)
            if (c == '_') c = ' ';
        for (std::size_t pos = 0;;) {
            const auto bar = value.find('~', pos);
            // On the last piece bar is npos and bar - pos is huge, so substr takes the rest. For
            // "30~30" the pieces are "30" (pos 0, bar 2) and "30" (pos 3, bar npos).
            res.headers.emplace_back("Content-Length", value.substr(pos, bar - pos));
            if (bar == std::string::npos) break;
            pos = bar + 1;
        }
        return res;
    });
    const struct {
        const char* lines;
        bool usable;
    } cases[] = {
        {"30", true},     {"30~30", true},  {"12a", false}, {"-1", false},
        {"12~30", false}, {"30,12", false}, {"3_0", false},
    };
    for (const auto& c : cases) {
        Collected got;
        auto r = fetch(server.url(std::string("/") + c.lines), got);
        if (c.usable) {
            ASSERT_TRUE(r) << c.lines << ": " << r.error().message;
            EXPECT_EQ(r->content_length(), 30u) << c.lines;
            EXPECT_EQ(got.body, body) << c.lines;
        } else {
            ASSERT_FALSE(r) << c.lines;
            EXPECT_EQ(r.error().kind, Failure::bad_length) << c.lines << ": " << r.error().message;
            EXPECT_EQ(got.heads, 0) << c.lines;
            EXPECT_EQ(got.body, "") << c.lines;
        }
    }
}

// keep_https binds only addresses that begin with https; a plain http
// address is redirected as before. The deadline ends a transfer whose
// pauses each stay under the read time-out.
TEST_F(WindowsHttp, KeepHttpsLeavesHttpAloneAndTheDeadlineEndsALongTransfer) {
    http::Options keep;
    keep.keep_https = true;
    Collected hops;
    auto followed = fetch(server.url("/hop/2"), hops, keep);
    ASSERT_TRUE(followed) << followed.error().message;
    EXPECT_EQ(hops.body, "arrived");

    http::Options bounded;
    bounded.read_timeout_ms = 5000;
    // The 5000 ms read time-out never fires on /slow's 600 ms pause. The 300 ms total deadline
    // ends the transfer, at most after its first 1000 bytes.
    bounded.total_timeout_ms = 300;
    Collected slow;
    auto ended = fetch(server.url("/slow"), slow, bounded);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind, Failure::timeout) << ended.error().message;
    EXPECT_NE(ended.error().message.find("did not end within 300 ms"), std::string::npos) << ended.error().message;
    EXPECT_LT(slow.body.size(), 2000u);
}

TEST(WindowsHttpErrors, RefusedConnectionsAndOtherSchemes) {
    // The server is destroyed at the end of this block, so nothing listens on the port it had and
    // the connect fails.
    int port;
    {
        LoopbackServer gone([](const Request&) { return Response{}; });
        port = gone.port();
    }
    Collected got;
    auto refused = fetch("http://127.0.0.1:" + std::to_string(port) + "/", got);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Failure::connect) << refused.error().message;
    // The same Collected is shared by every failing case, so heads still being 0 afterwards covers
    // all of them.
    for (const char* url : {"ftp://127.0.0.1/x", "file:///C:/windows/win.ini", "not a url"}) {
        auto r = fetch(url, got);
        EXPECT_FALSE(r) << url;
    }
    EXPECT_EQ(got.heads, 0);
}

TEST(WindowsSha256, KnownDigests) {
    EXPECT_EQ(hex_encode_lower(*sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    Sha256 pieces;
    // The input "abc", fed in two update calls, must give the same digest as in one piece.
    pieces.update(std::string_view("ab"));
    pieces.update(std::string_view("c"));
    EXPECT_EQ(hex_encode_lower(*pieces.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// ---- the downloads -----------------------------------------------------------------------

TEST(WindowsDownloads, FileDownloadIntoTheFolder) {
    test::ScratchDir dir;
    const std::string body = pattern(300'000);
    LoopbackServer server([&](const Request& r) {
        if (r.target == "/a") return Response{.body = body};
        return Response{.status = 404, .reason = "Not Found"};
    });
    // The worker calls this for the target folder and gets the scratch folder each time.
    const auto folder = [&] { return zelk::Result<fs::path>(dir.path()); };
    int events = 0;
    const auto count = [&](const nlohmann::json&) { ++events; };
    downloads::DownloadJob job{"id-1", server.url("/a"), "报告: 第1版?.pdf", folder};
    auto first = downloads::download_file_worker(job, count);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->parent_path(), dir.path());
    EXPECT_EQ(test::read_file(*first), body);
    // ':' and '?' in the suggested name are replaced by '_', while the CJK text and spaces are
    // kept.
    EXPECT_EQ(path_to_utf8(first->filename()), "报告_ 第1版_.pdf");
    EXPECT_GE(events, 1);
    // Marked as from the Internet where the file system keeps the mark (Wine's does not).
    if (const auto zone = test::zone_identifier_of(*first)) {
        EXPECT_EQ(*zone, os::zone_identifier_text(server.url("/a")));
    }

    auto second = downloads::download_file_worker(job, count);
    ASSERT_TRUE(second) << second.error();
    // The same name again gets " (1)" before the extension instead of overwriting the first file.
    EXPECT_EQ(path_to_utf8(second->filename()), "报告_ 第1版_ (1).pdf");

    downloads::DownloadJob missing{"id-2", server.url("/nope"), "x.txt", folder};
    auto failed = downloads::download_file_worker(missing, count);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("下载失败：")) << failed.error();
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) entries += e.is_regular_file();
    // Two files: the two successful downloads, with no partial file from the 404.
    EXPECT_EQ(entries, 2u) << "a failed download leaves nothing behind";
}

// Nothing under a partial name is emptied or moved: it may be a file of the
// user's. One that a running download holds is never shared either.
TEST(WindowsDownloads, FilesUnderPartialNamesAreNeverTakenOver) {
    test::ScratchDir dir;
    LoopbackServer server([](const Request&) { return Response{.body = "fresh"}; });
    const auto folder = [&] { return zelk::Result<fs::path>(dir.path()); };
    test::write_file(dir.path() / "doc.pdf.zcdownload", "the user's own file");
    // doc.pdf.zcdownload already exists, so the worker neither reuses nor empties it. It moves on
    // to the next free name, doc (1).pdf.
    auto taken = downloads::download_file_worker({"id-1", server.url("/"), "doc.pdf", folder}, {});
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(path_to_utf8(taken->filename()), "doc (1).pdf");
    EXPECT_EQ(test::read_file(*taken), "fresh");
    EXPECT_EQ(test::read_file(dir.path() / "doc.pdf.zcdownload"), "the user's own file");

    // Holding report.txt.zcdownload as a running download would makes the worker pick report
    // (1).txt. The claim stays held until the end of the test.
    auto running = os::claim_file(dir.path() / "report.txt.zcdownload");
    ASSERT_TRUE(running) << running.error().message;
    auto other = downloads::download_file_worker({"id-2", server.url("/"), "report.txt", folder}, {});
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(path_to_utf8(other->filename()), "report (1).txt");
    EXPECT_TRUE(fs::exists(dir.path() / "report.txt.zcdownload"));
}

TEST(WindowsDownloads, InstallerDownloadIntoTheUpdateFolder) {
    test::ScratchDir dir;
    // With TMP set to the scratch folder, the update folder ZelkChatUpdate is made inside it.
    test::EnvScope tmp(L"TMP", dir.path().wstring());
    // Just over 1 MiB and starting with "MZ", so it passes is_valid_installer. /not-exe serves 1
    // MiB of 'x' without that start.
    std::string body(1048576 + 4321, 'q');
    body[0] = 'M';
    body[1] = 'Z';
    LoopbackServer server([&](const Request& r) {
        if (r.target == "/installer") return Response{.body = body};
        if (r.target == "/not-exe") return Response{.body = std::string(1048576, 'x')};
        return Response{.status = 404, .reason = "Not Found"};
    });
    const std::string sha =
        hex_encode_lower(*sha256(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())));
    updater::UpdateState state;
    const auto ignore = [](const nlohmann::json&) {};

    // The fields are the address, the version (which names the file ZelkChat-<version>-setup.exe),
    // the expected hex SHA-256 and the expected size. The .download name is gone once the file is
    // placed.
    updater::DownloadRequest request{server.url("/installer"), "2.1.0", sha, body.size()};
    auto placed = updater::download_installer(request, state, ignore);
    ASSERT_TRUE(placed) << placed.error();
    const fs::path installer = dir.path() / "ZelkChatUpdate" / "ZelkChat-2.1.0-setup.exe";
    EXPECT_EQ(*placed, path_to_utf8(installer));
    EXPECT_EQ(test::read_file(installer), body);
    EXPECT_FALSE(fs::exists(dir.path() / "ZelkChatUpdate" / "ZelkChat-2.1.0-setup.download"));
    EXPECT_TRUE(updater::is_valid_installer(installer));

    // Version 2.2.0 with an expected digest other than the one computed above and no size. It must
    // fail and leave neither the .exe nor the .download file.
    updater::DownloadRequest wrong{server.url("/installer"), "2.2.0", std::string(64, '0'), std::nullopt};
    auto mismatch = updater::download_installer(wrong, state, ignore);
    ASSERT_FALSE(mismatch);
    EXPECT_FALSE(fs::exists(dir.path() / "ZelkChatUpdate" / "ZelkChat-2.2.0-setup.exe"));
    EXPECT_FALSE(fs::exists(dir.path() / "ZelkChatUpdate" / "ZelkChat-2.2.0-setup.download"));

    // Neither a digest nor a size is given, so only the content check can turn this body away.
    updater::DownloadRequest not_exe{server.url("/not-exe"), "2.3.0", std::nullopt, std::nullopt};
    EXPECT_FALSE(updater::download_installer(not_exe, state, ignore));
    EXPECT_FALSE(fs::exists(dir.path() / "ZelkChatUpdate" / "ZelkChat-2.3.0-setup.download"));
}

}  // namespace
}  // namespace zelk
