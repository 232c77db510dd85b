/*
 * Integration tests for the updater's installer download, run against an in-process HTTPS test
 * server whose routes each produce one kind of response: a good body, HTML, errors, bad
 * Content-Length values, short, slow or oversized bodies, and a redirect to plain http. The
 * fixture calls download_installer with a shared UpdateState and records every progress payload
 * with a timestamp, so tests can check counts, totals and spacing. Tests check the returned path
 * or error message, the placed installer, the leftover partial file and the server's request
 * count. The last tests drive start_update_download on real threads to check its one-at-a-time
 * rule and its cancel flag.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "common/text.hpp"
#include "installer_bytes.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "test_http_server.hpp"
#include "updater/download.hpp"
#include "updater/folder.hpp"

namespace fs = std::filesystem;
using namespace zelk::updater;
using zelk::test::installer_bytes;
using zelk::test::read_file;
using zelk::test::TempDirScope;
using zelk::test::write_file;
using zelk::test::HttpRequest;
using zelk::test::HttpResponse;
using zelk::test::TestHttpServer;

namespace {

// The throwaway CA is made once per process in the temporary folder; make it
// before any test points TMPDIR at a folder of its own.
const auto& certificates = zelk::test::TestCertificates::instance();

// Hashes the whole string in one OpenSSL call and hex-encodes the 32-byte digest in lower case,
// giving 64 characters, the form the digest tests pass as the expected SHA-256.
std::string sha256_hex(const std::string& data) {
    unsigned char out[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
    return zelk::hex_encode_lower(std::span<const std::uint8_t>(out, sizeof out));
}

// One recorded progress payload and the steady-clock time it arrived, so ProgressEventsAreSpaced
// can measure the gaps between events.
struct Event {
    UpdateProgress progress;
    std::chrono::steady_clock::time_point at;
};

class UpdaterDownload : public ::testing::Test {
protected:
    // The handler captures this and calls respond on each request, so respond reads body and
    // redirect_target when the request arrives. Tests can change them after construction, as long
    // as they do it before downloading. The CA file is copied into the client options so the
    // client accepts the test server's certificate.
    UpdaterDownload() : server([this](const HttpRequest& req) { return respond(req); }, TestHttpServer::Scheme::https) {
        options.ca_file = server.ca_file();
    }

    // Routes by exact request target; any target not listed gets a 404, like "/404" but with a
    // different text.
    HttpResponse respond(const HttpRequest& req) {
        const std::string& t = req.target;
        if (t == "/installer") return HttpResponse::text(200, body);
        if (t == "/html") return HttpResponse::text(200, "<!doctype html><html><body>Not here</body></html>");
        if (t == "/404") return HttpResponse::text(404, "missing");
        // No Content-Length: the body ends only when the connection closes, so the client cannot
        // know the total.
        if (t == "/nolength") {
            HttpResponse r = HttpResponse::text(200, body);
            r.framing = HttpResponse::Framing::until_close;
            return r;
        }
        if (t.starts_with("/length/")) {
            HttpResponse r = HttpResponse::text(200, std::string(123, 'x'));
            r.framing = HttpResponse::Framing::until_close;
            // "/length/" is 8 characters, so the rest of the target becomes the header value. One
            // "%20" is turned into a space, so "123,%20124" is sent as "123, 124".
            std::string value = t.substr(8);
            if (const auto blank = value.find("%20"); blank != std::string::npos) value.replace(blank, 3, " ");
            // Replaces the headers with only the chosen Content-Length, while the 123-byte body
            // still ends at close, so only the client's parsing of the header decides the result.
            r.headers = {{"Content-Length", value}};
            return r;
        }
        if (t == "/short") {
            HttpResponse r = HttpResponse::text(200, body);
            // Announces 10 more bytes than are sent, so the body ends before its declared length.
            r.declared_length = body.size() + 10;
            return r;
        }
        if (t == "/drip") {
            HttpResponse r = HttpResponse::text(200, body);
            // With 1048576 + 4321 = 1052897 bytes in 16384-byte writes, the body takes 65 writes,
            // the last one partial, about a second at 15 ms apart.
            r.write_size = 16384;
            r.pause_between_writes_ms = 15;
            return r;
        }
        if (t == "/grows") {
            // Far more than expected, the rest held back for longer than the read time-out.
            HttpResponse r = HttpResponse::text(200, "");
            // 4 MiB is generated but only the first 2 MiB come before a 20-second stall, so a
            // client that waits for the end would hang well past the read time-out.
            r.generated_length = 4u << 20;
            r.stall_after_bytes = 2u << 20;
            r.stall_ms = 20000;
            return r;
        }
        if (t == "/to-http") return HttpResponse::redirect(redirect_target);
        return HttpResponse::text(404, "unknown");
    }

    // The default version "2.1.0" matches the file names that installer() and partial() build.
    // Tests that pass another version would place files elsewhere.
    zelk::Result<std::string> download(const std::string& path, std::optional<std::string> sha = std::nullopt,
                                 std::optional<std::uint64_t> expected_size = std::nullopt,
                                 const std::string& version = "2.1.0") {
        DownloadRequest request{server.url(path), version, std::move(sha), expected_size};
        return download_installer(
            request, state, [this](const nlohmann::json& payload) { record(payload); }, options);
    }

    // "downloaded" must be present; a null "total" leaves the optional empty, which
    // WithoutContentLengthTotalIsNull checks. The lock matters because the command tests emit from
    // worker threads while the test thread reads events. on_event runs while the lock is held.
    void record(const nlohmann::json& payload) {
        UpdateProgress p;
        p.downloaded = payload.at("downloaded").get<std::uint64_t>();
        if (!payload.at("total").is_null()) p.total = payload.at("total").get<std::uint64_t>();
        std::lock_guard lock(events_mutex);
        events.push_back({p, std::chrono::steady_clock::now()});
        if (on_event) on_event(p);
    }

    fs::path installer() const { return tmp.update_dir() / "ZelkChat-2.1.0-setup.exe"; }
    fs::path partial() const { return tmp.update_dir() / "ZelkChat-2.1.0-setup.download"; }

    TempDirScope tmp;
    // One MiB plus 4321 bytes, above the one-MiB size that SmallestInstallerAndOneByteLess shows
    // is the least accepted.
    std::string body = installer_bytes(1048576 + 4321, 'q');
    std::string redirect_target;
    // Declared after body and redirect_target, so those are already built when the server's
    // handler can first run.
    TestHttpServer server;
    zelk::http::Options options;
    UpdateState state;
    std::mutex events_mutex;
    std::vector<Event> events;
    std::function<void(const UpdateProgress&)> on_event;
};

}  // namespace

TEST_F(UpdaterDownload, DownloadsChecksAndPlacesTheInstaller) {
    // Passes the exact digest and size, so every check the download makes is met.
    const auto r = download("/installer", sha256_hex(body), body.size());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, installer().string());
    EXPECT_EQ(read_file(installer()), body);
    EXPECT_FALSE(fs::exists(partial()));

    ASSERT_GE(events.size(), 2u);
    // The last event reports the full count against the full total. The loop below checks that
    // counts never go down.
    EXPECT_EQ(events.back().progress, (UpdateProgress{body.size(), body.size()}));
    for (std::size_t i = 1; i < events.size(); ++i)
        EXPECT_LE(events[i - 1].progress.downloaded, events[i].progress.downloaded);

    const auto req = server.requests().at(0);
    EXPECT_EQ(req.header("user-agent"), "ZelkChat-Desktop/2.0.10");
}

TEST_F(UpdaterDownload, SmallestInstallerAndOneByteLess) {
    // Exactly 1048576 bytes is accepted, and the next call with 1048575 is rejected with the same
    // message an HTML body gets. So the limit is inclusive at one MiB.
    body = installer_bytes(1048576);
    ASSERT_TRUE(download("/installer"));

    // Removed first so the next call cannot reuse the accepted file.
    fs::remove(installer());
    body = installer_bytes(1048575);
    const auto r = download("/installer");
    EXPECT_EQ(r.error(), "下载到的文件不是有效的安装包");
    EXPECT_FALSE(fs::exists(partial()));
    EXPECT_FALSE(fs::exists(installer()));
}

TEST_F(UpdaterDownload, FailuresLeaveNoPartialFile) {
    const struct {
        const char* path;
        std::optional<std::string> sha;
        std::optional<std::uint64_t> size;
        const char* error;
    } cases[] = {
        {"/installer", std::string(64, 'a'), std::nullopt, "安装包校验失败，请重新下载"},
        {"/installer", std::nullopt, 5, "安装包下载不完整，请重试"},
        {"/installer", std::nullopt, 0, "安装包下载不完整，请重试"},
        {"/html", std::nullopt, std::nullopt, "下载到的文件不是有效的安装包"},
        {"/nolength", std::nullopt, 7, "安装包下载不完整，请重试"},
    };
    for (const auto& c : cases) {
        // A stale partial file is planted before each case; each failure must remove it as well as
        // leave no installer.
        write_file(partial(), "left from an earlier attempt");
        const auto r = download(c.path, c.sha, c.size);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), c.error) << c.path;
        EXPECT_FALSE(fs::exists(partial())) << c.path;
        EXPECT_FALSE(fs::exists(installer())) << c.path;
    }
}

TEST_F(UpdaterDownload, RequestAndBodyFailures) {
    write_file(partial(), "old");  // (the update folder does not exist yet: it is created first)
    fs::create_directories(tmp.update_dir());
    // Planted again inside the created folder; it must be gone after the 404 too.
    write_file(partial(), "old");
    auto r = download("/404");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("下载失败：")) << r.error();
    EXPECT_NE(r.error().find("404"), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists(partial()));
    // A failed request reads no body, so no progress event is sent, not even a final one.
    EXPECT_TRUE(events.empty());

    r = download("/short");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("下载中断：")) << r.error();
    EXPECT_FALSE(fs::exists(partial()));
}

TEST_F(UpdaterDownload, EmptyBodyWithExpectedSizeZero) {
    body.clear();
    // An expected size of 0 matches the empty body, so the failure comes only from the installer
    // check.
    const auto r = download("/installer", std::nullopt, 0);
    EXPECT_EQ(r.error(), "下载到的文件不是有效的安装包");
    ASSERT_EQ(events.size(), 1u);  // only the final event: no chunk ever came
    EXPECT_EQ(events[0].progress, (UpdateProgress{0, 0}));
}

TEST_F(UpdaterDownload, WithoutContentLengthTotalIsNull) {
    const auto r = download("/nolength", std::nullopt, body.size());
    ASSERT_TRUE(r) << r.error();
    ASSERT_FALSE(events.empty());
    for (const auto& e : events) EXPECT_FALSE(e.progress.total);
}

TEST_F(UpdaterDownload, ContentLengthForms) {
    const struct {
        const char* header;
        std::optional<std::uint64_t> total;
    } cases[] = {{"+123", 123}, {"123", 123}};
    for (const auto& c : cases) {
        events.clear();
        const auto r = download(std::string("/length/") + c.header);
        EXPECT_EQ(r.error(), "下载到的文件不是有效的安装包") << c.header;
        ASSERT_FALSE(events.empty()) << c.header;
        EXPECT_EQ(events.back().progress, (UpdateProgress{123, c.total})) << c.header;
    }
    // Any other form leaves the body's end unknown (the client would stop
    // wherever it read the text up to): the request fails, no file is made.
    for (const char* header : {"-1", "12a", "18446744073709551616", "123,%20124"}) {
        events.clear();
        const auto r = download(std::string("/length/") + header);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("下载失败：")) << header << ": " << r.error();
        EXPECT_TRUE(events.empty()) << header;
        EXPECT_FALSE(fs::exists(partial())) << header;
    }
}

TEST_F(UpdaterDownload, OneReadBodyGivesExactlyTwoEvents) {
    // Ten bytes arrive in one read: the first chunk is reported at once, then the final event
    // repeats the same numbers. The body is far below one MiB, so it is rejected.
    body = "MZ12345678";
    const auto r = download("/installer");
    EXPECT_EQ(r.error(), "下载到的文件不是有效的安装包");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].progress, (UpdateProgress{10, 10}));
    EXPECT_EQ(events[1].progress, events[0].progress);
}

TEST_F(UpdaterDownload, ProgressEventsAreSpaced) {
    // About 65 writes, 15 ms apart: around a second of body.
    const auto r = download("/drip");
    ASSERT_TRUE(r) << r.error();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().progress.total, body.size());
    // The first chunk is reported as soon as it arrives, before the body is complete.
    EXPECT_LT(events.front().progress.downloaded, body.size());  // the first chunk is reported at once
    // The last event is left out of the spacing check, since the final event comes whenever the
    // body ends, not on the 95 ms schedule.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_GE(events[i].at - events[i - 1].at, std::chrono::milliseconds(95)) << i;
        EXPECT_LE(events[i - 1].progress.downloaded, events[i].progress.downloaded);
    }
    EXPECT_EQ(events.back().progress.downloaded, fs::file_size(installer()));
}

TEST_F(UpdaterDownload, ReuseOfAnInstallerInPlace) {
    fs::create_directories(tmp.update_dir());
    // Exactly one MiB, so it meets the size the installer check accepts.
    const std::string in_place = installer_bytes(1048576, 'p');
    write_file(installer(), in_place);

    // No digest: taken as it is, whatever the expected size says.
    auto r = download("/installer", std::nullopt, 42);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, installer().string());
    // A matching digest, in capitals with blanks, once normalised.
    const auto request = prepare_download_request(server.url("/installer"), "2.1.0",
                                                  " " + zelk::ascii_lower(sha256_hex(in_place)) + " ", std::nullopt);
    // prepare_download_request must accept the digest with surrounding blanks for the request to
    // be built.
    ASSERT_TRUE(request);
    r = download_installer(
        *request, state, [this](const nlohmann::json& p) { record(p); }, options);
    ASSERT_TRUE(r) << r.error();
    // A matching digest means the file in place is used with no request and no progress event.
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_TRUE(events.empty());

    // A digest that differs: downloaded again.
    r = download("/installer", sha256_hex(body));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(server.request_count(), 1u);
    // The body's digest differs from the file in place, so the body is fetched once and replaces
    // the file.
    EXPECT_EQ(read_file(installer()), body);
}

TEST_F(UpdaterDownload, SmallFileInPlaceIsReplacedOnlyOnSuccess) {
    fs::create_directories(tmp.update_dir());
    write_file(installer(), "0123456789");
    // The 10-byte file is not taken as it is: the failed HTML download leaves it untouched, and
    // the next good download replaces it.
    EXPECT_EQ(download("/html").error(), "下载到的文件不是有效的安装包");
    EXPECT_EQ(read_file(installer()), "0123456789");
    ASSERT_TRUE(download("/installer"));
    EXPECT_EQ(read_file(installer()), body);
}

TEST_F(UpdaterDownload, UpdateFolderCannotBeCreated) {
    // A regular file sits where the update folder should be, so the folder cannot be made, and the
    // call fails before any request is sent.
    write_file(tmp.update_dir(), "a file where the folder belongs");
    const auto r = download("/installer");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("无法创建更新目录：")) << r.error();
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(UpdaterDownload, CancelMidBody) {
    fs::create_directories(tmp.update_dir());
    write_file(installer(), "0123456789");
    // Cancels on the first progress event, which comes after the first chunk of /drip.
    on_event = [this](const UpdateProgress&) { state.cancel_requested->store(true); };
    const auto r = download("/drip");
    EXPECT_EQ(r.error(), "已取消下载");
    EXPECT_FALSE(fs::exists(partial()));
    // The earlier file is kept because a cancelled download never reaches the step that replaces
    // it.
    EXPECT_EQ(read_file(installer()), "0123456789");
    EXPECT_EQ(events.size(), 1u);  // none at the end of a cancelled download
}

// What another local user could have planted: an "installer" that is a
// shell script behind "MZ", in an update folder they made first, or a folder
// that is a link, or one that others may write. None of them is ever used:
// nothing is reused, requested, written or replaced.
TEST_F(UpdaterDownload, AnUpdateFolderThatIsNotPrivateIsNeverUsed) {
    // Starts with "MZ" and is just over one MiB, so size and prefix alone would not reject it.
    const std::string planted = "MZ\n" + std::string("touch pwned\n") + std::string(1048576, '#');
    const passwd* nobody = getpwnam("nobody");
    const fs::path elsewhere = tmp.root() / "elsewhere";
    const struct {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"owned by another user",
         [&] {
             fs::create_directories(tmp.update_dir());
             write_file(installer(), planted);
             ASSERT_NE(nobody, nullptr);
             // Changing ownership to another user needs the privileges to chown. An ASSERT failing
             // here returns only from this lambda, and the case still runs.
             ASSERT_EQ(::chown(tmp.update_dir().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
             ASSERT_EQ(::chown(installer().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
         }},
        {"writable by others",
         [&] {
             fs::create_directories(tmp.update_dir());
             write_file(installer(), planted);
             fs::permissions(tmp.update_dir(), fs::perms::all);
         }},
        {"a link to another folder",
         [&] {
             fs::create_directories(elsewhere);
             write_file(elsewhere / "ZelkChat-2.1.0-setup.exe", planted);
             fs::create_directory_symlink(elsewhere, tmp.update_dir());
         }},
    };
    for (const auto& c : cases) {
        // Each case starts from nothing: the folder, a link in its place, and the link's target
        // are all removed.
        fs::remove_all(tmp.update_dir());
        fs::remove_all(elsewhere);
        c.plant();
        // For the link case the planted file lives in the link's target, so its content is checked
        // there.
        const fs::path planted_at =
            fs::is_symlink(tmp.update_dir()) ? elsewhere / "ZelkChat-2.1.0-setup.exe" : installer();
        // Runs once without a digest and once with the planted file's own digest, so a matching
        // digest does not make the folder acceptable.
        for (const std::optional<std::string>& sha :
             {std::optional<std::string>(), std::optional(sha256_hex(planted))}) {
            const auto r = download("/installer", sha);
            ASSERT_FALSE(r) << c.what << ": took " << *r;
            EXPECT_TRUE(r.error().starts_with("无法创建更新目录：")) << c.what << ": " << r.error();
        }
        EXPECT_EQ(server.request_count(), 0u) << c.what;
        EXPECT_EQ(read_file(planted_at), planted) << c.what;
        EXPECT_FALSE(fs::exists(planted_at.parent_path() / "ZelkChat-2.1.0-setup.download")) << c.what;
        EXPECT_TRUE(events.empty()) << c.what;
    }
}

// A new folder is the user's alone; links planted inside are never written
// through or reused, and the placed installer is a plain file of its own.
TEST_F(UpdaterDownload, LinksInTheFolderAreNeverFollowed) {
    ASSERT_TRUE(download("/installer"));
    struct stat st {};
    ASSERT_EQ(::lstat(tmp.update_dir().c_str(), &st), 0);
    // lstat reads the folder itself, not a link target. A newly created folder must have mode 0700
    // and no other bits.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    fs::remove(installer());

    const fs::path victim = tmp.root() / "victim.txt";
    const fs::path outside = tmp.root() / "outside-setup.exe";
    write_file(victim, "the user's own file");
    write_file(outside, installer_bytes(1048576, 'o'));
    // Links in place of both file names: writing through the partial link would overwrite victim,
    // and reusing the installer link would take outside.
    fs::create_symlink(victim, partial());
    fs::create_symlink(outside, installer());

    const auto r = download("/installer");  // not reused: the installer is a link
    ASSERT_TRUE(r) << r.error();
    // Two requests in total: the first download and this one. So the linked installer was not
    // reused.
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_FALSE(fs::is_symlink(installer()));
    EXPECT_EQ(read_file(installer()), body);
    EXPECT_EQ(read_file(victim), "the user's own file");
    EXPECT_EQ(read_file(outside), installer_bytes(1048576, 'o'));
}

TEST_F(UpdaterDownload, AnHttpsAddressIsNeverRedirectedToPlainHttp) {
    // This second server uses the default scheme, so its address is plain http. It lives only
    // until the end of the test.
    TestHttpServer plain([this](const HttpRequest&) { return HttpResponse::text(200, body); });
    redirect_target = plain.url("/installer");
    const auto r = download("/to-http");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("下载失败：")) << r.error();
    // The redirect is refused before the http server is contacted.
    EXPECT_EQ(plain.request_count(), 0u);
    EXPECT_FALSE(fs::exists(installer()));
}

// The body fails as soon as it passes the expected size, not once it ends
// (here it would stall for a long time first). Like every end of a body, the
// stop sends a final progress event with the count written.
TEST_F(UpdaterDownload, ABodyGrowingPastTheExpectedSizeFailsAtOnce) {
    // 1536 KiB + 1 = 1572865 bytes, below the 2 MiB sent before the stall, so the limit is passed
    // while data is still flowing.
    const std::uint64_t expected = (1536u << 10) + 1;
    const auto r = download("/grows", std::nullopt, expected);
    EXPECT_EQ(r.error(), "安装包下载不完整，请重试");
    EXPECT_FALSE(fs::exists(partial()));
    ASSERT_FALSE(events.empty());
    EXPECT_LE(events.back().progress.downloaded, expected);
    // The final count stays at or below the expected size and within one chunk of it, so bytes
    // past the limit are neither written nor counted.
    EXPECT_GT(events.back().progress.downloaded, expected - zelk::http::kMaxChunk) << "the final count";
}

TEST_F(UpdaterDownload, TheResultIsRecordedForTheHandOver) {
    ASSERT_TRUE(download("/installer", sha256_hex(body)));
    // last_installer is read with load(), as it is shared with other threads. A successful
    // download leaves a record in it.
    auto checked = state.last_installer->load();
    ASSERT_TRUE(checked);
    // The record holds the canonical path, not the path the download returned.
    EXPECT_EQ(checked->path, fs::canonical(installer()).string());
    EXPECT_EQ(checked->sha256, sha256_hex(body));
    ASSERT_TRUE(download("/installer"));  // reused, without a digest this time
    checked = state.last_installer->load();
    ASSERT_TRUE(checked);
    // Reuse without a digest records an empty digest, replacing the one from the checked download.
    EXPECT_EQ(checked->sha256, "");
}

namespace {

// Runs the command with a thread per job and waits for its outcome.
struct CommandCall {
    // outcome is taken from settled in its initializer, so settled must stay declared first. The
    // resolver may be called only once, since a second set_value on the promise throws.
    std::promise<std::pair<bool, nlohmann::json>> settled;
    std::future<std::pair<bool, nlohmann::json>> outcome = settled.get_future();
    zelk::fw::Resolver resolver{[this](bool ok, nlohmann::json v) { settled.set_value({ok, std::move(v)}); }};
};

}  // namespace

// The record for the hand-over says whether metadata over plain http named
// the address the installer came from.
TEST_F(UpdaterDownload, TheRecordCarriesWhereTheAddressCameFrom) {
    ASSERT_TRUE(download("/installer"));
    ASSERT_TRUE(state.last_installer->load());
    EXPECT_FALSE(state.last_installer->load()->named_over_plain_http);
    // Marks this address as one named by metadata over plain http. The flag is then kept for both
    // reuse and a new download of it.
    remember_plain_http_installer_url(state, server.url("/installer"));
    ASSERT_TRUE(download("/installer"));  // reused, and recorded again
    EXPECT_TRUE(state.last_installer->load()->named_over_plain_http);
    fs::remove(installer());
    ASSERT_TRUE(download("/installer"));  // fetched anew
    EXPECT_TRUE(state.last_installer->load()->named_over_plain_http);
}

TEST_F(UpdaterDownload, CommandAllowsOneDownloadAtATime) {
    std::vector<std::thread> jobs;
    // Each job gets its own thread, joined at the end of the test, so the command's work really
    // runs in parallel with the test thread.
    const BlockingSpawner spawn = [&](std::function<void()> work) { jobs.emplace_back(std::move(work)); };
    const auto emit = [this](const nlohmann::json& p) { record(p); };

    // A cancel made while nothing runs does not touch the next download.
    state.cancel_requested->store(true);
    std::promise<void> first_chunk;
    bool signalled = false;
    // std::exchange makes sure the promise is set only on the first event; a second set_value
    // would throw.
    on_event = [&](const UpdateProgress&) {
        if (!std::exchange(signalled, true)) first_chunk.set_value();
    };
    CommandCall first;
    start_update_download(state, server.url("/drip"), "2.1.0", std::nullopt, std::nullopt, spawn, emit, options,
                          first.resolver);
    // Starting a download clears a cancel that was made while nothing ran.
    EXPECT_FALSE(state.cancel_requested->load());
    // Waiting for the first chunk ensures the first download is running before the second call.
    first_chunk.get_future().wait();
    EXPECT_TRUE(state.download_running->load());

    // A second call while the first runs; the flag stays as it was.
    state.cancel_requested->store(false);
    CommandCall second;
    start_update_download(state, server.url("/installer"), "2.2.0", std::nullopt, std::nullopt, spawn, emit, options,
                          second.resolver);
    auto [ok2, value2] = second.outcome.get();
    EXPECT_FALSE(ok2);
    EXPECT_EQ(value2, "已经在下载更新了");
    // A bad address is refused for what it is, even while a download runs.
    CommandCall bad;
    // The address check comes before the one-at-a-time check, so a plain-http address gets its own
    // error even while a download runs.
    start_update_download(state, "http://127.0.0.1/x", "2.2.0", std::nullopt, std::nullopt, spawn, emit, options,
                          bad.resolver);
    EXPECT_EQ(bad.outcome.get().second, "安装包地址无效");

    // The refused calls did not disturb the first download: it completes, places the installer and
    // clears download_running.
    auto [ok1, value1] = first.outcome.get();
    EXPECT_TRUE(ok1) << value1;
    EXPECT_EQ(value1, installer().string());
    EXPECT_FALSE(state.download_running->load());
    for (auto& t : jobs) t.join();
}

TEST_F(UpdaterDownload, CommandAfterCancelStartsAtOnce) {
    std::vector<std::thread> jobs;
    const BlockingSpawner spawn = [&](std::function<void()> work) { jobs.emplace_back(std::move(work)); };
    const auto emit = [this](const nlohmann::json& p) { record(p); };
    on_event = [this](const UpdateProgress&) { state.cancel_requested->store(true); };

    CommandCall cancelled;
    start_update_download(state, server.url("/drip"), "2.1.0", std::nullopt, std::nullopt, spawn, emit, options,
                          cancelled.resolver);
    EXPECT_EQ(cancelled.outcome.get().second, "已取消下载");
    EXPECT_FALSE(state.download_running->load());
    EXPECT_TRUE(state.cancel_requested->load());  // stays set until the next download starts

    // Cleared so the second download is not cancelled as well.
    on_event = nullptr;
    CommandCall again;
    // Starting again clears the cancel flag left set by the cancelled download, so this download
    // runs to the end.
    start_update_download(state, server.url("/installer"), "2.1.0", std::nullopt, std::nullopt, spawn, emit, options,
                          again.resolver);
    auto [ok, value] = again.outcome.get();
    EXPECT_TRUE(ok) << value;
    for (auto& t : jobs) t.join();
}
