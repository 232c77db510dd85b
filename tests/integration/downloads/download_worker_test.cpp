// The download worker and command against local HTTP and HTTPS servers.
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "common/text.hpp"
#include "downloads/download.hpp"
#include "downloads/file_names.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "test_http_server.hpp"

namespace {

namespace fs = std::filesystem;
using zelk::downloads::DownloadJob;
using zelk::test::HttpRequest;
using zelk::test::HttpResponse;
using zelk::test::TestHttpServer;
using Clock = std::chrono::steady_clock;

using zelk::test::read_file;

// One progress report as the fixture's callback records it: the byte count so far, the total only
// when the event's "total" is not null, the job id, and the moment it arrived, which the spacing
// test compares.
struct Event {
    std::uint64_t downloaded;
    std::optional<std::uint64_t> total;
    std::string id;
    Clock::time_point at;
};

// Each test gets its own fixture, so each starts with a fresh temporary folder that every job's
// folder function returns, and with options that trust the shared test certificates.
class DownloadWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With this CA file the client can verify the HTTPS test servers; without it every HTTPS
        // row would fail before the body.
        options_.ca_file = zelk::test::TestCertificates::instance().ca_file();
    }

    // Runs the worker as job "conv-file-1" into dir_ and records every progress event. on_event
    // runs inside the worker's callback, after the event is stored, so a test can act between the
    // final event and the move to the final name, as the race test does.
    zelk::Result<fs::path> download(const std::string& url, const std::string& name,
                                               std::function<void(const Event&)> on_event = {}) {
        DownloadJob job{"conv-file-1", url, name, [this] { return zelk::Result<fs::path>(dir_); }};
        return zelk::downloads::download_file_worker(
            job,
            [&](const nlohmann::json& p) {
                // at() throws when a key is missing, so every event must carry "downloaded", "id"
                // and "total". A null total (nothing announced) stays nullopt.
                Event e{p.at("downloaded").get<std::uint64_t>(), std::nullopt, p.at("id").get<std::string>(),
                        Clock::now()};
                if (!p.at("total").is_null()) e.total = p.at("total").get<std::uint64_t>();
                {
                    // Two downloads may run at once (one on a thread of the test).
                    std::lock_guard lock(events_mutex_);
                    // The lock matters only while two downloads run at once. Tests read events_
                    // without it, after download() has returned.
                    events_.push_back(e);
                }
                // Called after the lock is released, so a slow or blocking on_event never holds up
                // another download's events.
                if (on_event) on_event(e);
            },
            options_);
    }
    // Every entry of the folder, by name.
    std::set<std::string> entries() const {
        // Partial files are listed too, so an empty set proves that neither a final file nor a
        // partial one remains.
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
        return names;
    }

    // tmp_ is declared before dir_, and members are initialised in declaration order, so dir_
    // reads a path that already exists.
    zelk::test::TempDir tmp_{"zelk-dl"};
    fs::path dir_ = tmp_.path;
    zelk::http::Options options_;
    std::mutex events_mutex_;
    std::vector<Event> events_;
};

TEST_F(DownloadWorkerTest, SavesTheBodyUnderTheCleanedNameOverHttpAndHttps) {
    const std::string body = zelk::test::pattern_bytes(300'000);
    // Both passes save into the same dir_, so the second pass meets the name the first one took.
    for (auto scheme : {TestHttpServer::Scheme::http, TestHttpServer::Scheme::https}) {
        TestHttpServer server([&](const HttpRequest&) { return HttpResponse::text(200, body); }, scheme);
        // The events are cleared each pass so that back() describes this pass only.
        events_.clear();
        // "a/b\\c:d.txt" is saved as "c_d.txt": the parts before either slash are dropped and the
        // colon becomes an underscore.
        auto saved = download(server.url("/f"), "a/b\\c:d.txt");
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(read_file(*saved), body);
        ASSERT_FALSE(events_.empty());
        EXPECT_EQ(events_.back().downloaded, body.size());
        EXPECT_EQ(events_.back().total, body.size());
        EXPECT_EQ(events_.back().id, "conv-file-1");
    }
    // The second download of the name got the next number; no partial file is left.
    EXPECT_EQ(entries(), (std::set<std::string>{"c_d.txt", "c_d (1).txt"}));
}

TEST_F(DownloadWorkerTest, NumbersAroundExistingNames) {
    TestHttpServer server([](const HttpRequest&) { return HttpResponse::text(200, "new"); });
    // The numbers go before the last extension only. "a.tar.gz" leads to "a.tar (1).gz" and then
    // "a.tar (2).gz", and the existing file keeps "old".
    std::ofstream(dir_ / "a.tar.gz") << "old";
    auto first = download(server.url("/"), "a.tar.gz");
    auto second = download(server.url("/"), "a.tar.gz");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->filename(), "a.tar (1).gz");
    EXPECT_EQ(second->filename(), "a.tar (2).gz");
    EXPECT_EQ(read_file(dir_ / "a.tar.gz"), "old");
}

TEST_F(DownloadWorkerTest, BodiesWithoutLengthAndEmptyBodies) {
    const std::string body = zelk::test::pattern_bytes(123'456);
    TestHttpServer server([&](const HttpRequest& req) {
        if (req.target == "/empty") return HttpResponse::text(200, "");
        HttpResponse r = HttpResponse::text(200, body);
        // With chunked framing or an end by close no length is announced, so every event must have
        // an empty total.
        r.framing = req.target == "/chunked" ? HttpResponse::Framing::chunked : HttpResponse::Framing::until_close;
        return r;
    });
    for (const char* path : {"/chunked", "/close"}) {
        events_.clear();
        auto saved = download(server.url(path), "nolen.bin");
        ASSERT_TRUE(saved) << path << ": " << saved.error();
        EXPECT_EQ(read_file(*saved), body);
        for (const auto& e : events_) EXPECT_EQ(e.total, std::nullopt);
        EXPECT_EQ(events_.back().downloaded, body.size());
    }
    events_.clear();
    auto empty = download(server.url("/empty"), "empty.txt");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(fs::file_size(*empty), 0u);
    // An empty body with a length of 0 still gives exactly one event, reporting 0 of 0.
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].downloaded, 0u);
    EXPECT_EQ(events_[0].total, 0u);
}

// Each failure row: the message and that no file of any kind is left behind.
TEST_F(DownloadWorkerTest, FailuresLeaveNothingBehind) {
    TestHttpServer server([](const HttpRequest& req) {
        const std::string& t = req.target;
        if (t == "/404") return HttpResponse::text(404, "not here");
        if (t == "/bare-302") return HttpResponse::text(302, "a page about a redirect, not the file");
        if (t == "/500") return HttpResponse::text(500, "broken");
        HttpResponse r = HttpResponse::text(200, zelk::test::pattern_bytes(50'000));
        // This response announces 80,000 bytes, sends 50,000 and closes, so the client reports a
        // read error.
        if (t == "/short-close") r.declared_length = 80'000;  // the client sees a read error
        // The chunked stream ends properly after 50,000 bytes, so only the worker's own check
        // against the announced 80,000 can catch the shortfall.
        if (t == "/short-chunked") {                          // the client sees a normal end
            r.framing = HttpResponse::Framing::chunked;
            r.declared_length = 80'000;
        }
        if (t == "/stall") {
            r.stall_after_bytes = 20'000;
            r.stall_ms = 5000;
        }
        if (t == "/slow-head") r.delay_headers_ms = 5000;
        // "/hop/n" redirects n times down to "/hop/0", which serves the body. Six hops must fail
        // and five must succeed, as the end of this test checks.
        if (t.starts_with("/hop/")) {
            const int n = std::stoi(t.substr(5));
            if (n > 0) return HttpResponse::redirect("/hop/" + std::to_string(n - 1));
        }
        return r;
    });
    std::string closed_url;
    {
        // The server is destroyed at the end of this block, so closed_url names a port with no
        // listener and the connection itself fails.
        TestHttpServer gone([](const HttpRequest&) { return HttpResponse::text(200, ""); });
        closed_url = gone.url("/");
    }
    // The rows of the read time-out (a stall, a late head) shorten it; the
    // others run with the production value.
    const struct {
        std::string url;
        std::string prefix;
        bool short_read_timeout = false;
    } cases[] = {
        {server.url("/404"), "下载失败："},
        {server.url("/500"), "下载失败："},
        {server.url("/bare-302"), "下载失败："},
        {server.url("/hop/6"), "下载失败："},
        {server.url("/slow-head"), "下载失败：", true},
        {closed_url, "下载失败："},
        {server.url("/short-close"), "下载中断："},
        {server.url("/stall"), "下载中断：", true},
        {server.url("/short-chunked"), "文件下载不完整，请重试"},
    };
    // The short read time-out is 1000 ms, well below the 5000 ms stall and the 5000 ms late head.
    // The saved value is restored after the loop so the later checks use the default again.
    const long production_read_timeout = options_.read_timeout_ms;
    for (const auto& [url, prefix, short_read_timeout] : cases) {
        events_.clear();
        options_.read_timeout_ms = short_read_timeout ? 1000 : production_read_timeout;
        auto r = download(url, "x.bin");
        ASSERT_FALSE(r) << url;
        EXPECT_TRUE(r.error().starts_with(prefix)) << url << ": " << r.error();
        // No final file and no partial file may remain after any failing row.
        EXPECT_TRUE(entries().empty()) << url;
        // For an interruption, text from the client must follow the prefix.
        if (prefix == "下载中断：") {
            EXPECT_GT(r.error().size(), prefix.size()) << "the client's text follows";
        }
    }
    options_.read_timeout_ms = production_read_timeout;
    {
        events_.clear();
        // A status failure names both the status code and the URL, and it fails before any
        // progress event.
        auto r = download(server.url("/404"), "x.bin");
        EXPECT_NE(r.error().find("404"), std::string::npos) << r.error();
        EXPECT_NE(r.error().find(server.url("/404")), std::string::npos) << r.error();
        EXPECT_TRUE(events_.empty());
    }
    // The length check comes after the final event, which shows the short count.
    events_.clear();
    (void)download(server.url("/short-chunked"), "x.bin");
    ASSERT_FALSE(events_.empty());
    // The last event reports the short count against the announced total (50,000 of 80,000). Only
    // then does the length check fail the download.
    EXPECT_EQ(events_.back().downloaded, 50'000u);
    EXPECT_EQ(events_.back().total, 80'000u);
    // No event after a read error.
    events_.clear();
    (void)download(server.url("/short-close"), "x.bin");
    // After a read error no event may report more than the 50,000 bytes that were actually sent.
    for (const auto& e : events_) EXPECT_LT(e.downloaded, 50'001u);

    auto five = download(server.url("/hop/5"), "x.bin");
    ASSERT_TRUE(five) << five.error();
}

TEST_F(DownloadWorkerTest, FolderProblems) {
    TestHttpServer server([](const HttpRequest&) { return HttpResponse::text(200, "x"); });
    DownloadJob none{"i", server.url("/"), "n.txt",
                     [] { return zelk::Result<fs::path>(std::unexpected(std::string("no home"))); }};
    // When the folder function fails, the worker returns its own fixed text and drops the
    // function's error text.
    EXPECT_EQ(zelk::downloads::download_file_worker(none, {}, options_).error(), "找不到系统的下载文件夹");

    std::ofstream(dir_ / "plain-file") << "x";
    // The folder path runs through a regular file, so the folder cannot be created.
    // request_count() being 0 shows that this check comes before any request.
    DownloadJob blocked{"i", server.url("/"), "n.txt",
                        [this] { return zelk::Result<fs::path>(dir_ / "plain-file" / "Downloads"); }};
    auto r = zelk::downloads::download_file_worker(blocked, {}, options_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("无法打开下载文件夹：")) << r.error();
    EXPECT_EQ(server.request_count(), 0u);

    // Folders that are missing, at any depth, are created and the file is saved in them.
    DownloadJob created{"i", server.url("/"), "n.txt",
                        [this] { return zelk::Result<fs::path>(dir_ / "new" / "Downloads"); }};
    auto ok = zelk::downloads::download_file_worker(created, {}, options_);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, dir_ / "new" / "Downloads" / "n.txt");
}

TEST_F(DownloadWorkerTest, AllNamesTakenFailsBeforeTheRequestAndReplacesNothing) {
    TestHttpServer server([](const HttpRequest&) { return HttpResponse::text(200, "new"); });
    std::ofstream(dir_ / "f.txt") << "old";
    // "f.txt" and "f (1).txt" up to "f (9999).txt" make 10,000 taken names. The worker gives up
    // with kNoFreeNameMessage before it sends a request, so numbering goes no further than 9999.
    for (int n = 1; n <= 9999; ++n) std::ofstream(dir_ / zelk::downloads::numbered_file_name("f.txt", n)) << "old";
    auto r = download(server.url("/"), "f.txt");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), zelk::downloads::kNoFreeNameMessage);
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(entries().size(), 10'000u);
    EXPECT_EQ(read_file(dir_ / "f (9999).txt"), "old");
}

TEST_F(DownloadWorkerTest, AFileThatAppearsUnderTheFinalNameIsNotReplaced) {
    TestHttpServer server([](const HttpRequest&) { return HttpResponse::text(200, "downloaded"); });
    // The final event comes before the move: another program takes the name then.
    auto r = download(server.url("/"), "race.txt", [&](const Event&) { std::ofstream(dir_ / "race.txt") << "theirs"; });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->filename(), "race (1).txt");
    EXPECT_EQ(read_file(*r), "downloaded");
    EXPECT_EQ(read_file(dir_ / "race.txt"), "theirs");
    EXPECT_EQ(entries(), (std::set<std::string>{"race.txt", "race (1).txt"}));
}

// Nothing that already has a partial name is emptied or moved: a file of the
// user's may end in the suffix, and a leftover cannot be told from one. A
// download's own name never ends in the suffix. A partial file that a
// running download holds is never shared.
TEST_F(DownloadWorkerTest, FilesUnderPartialNamesAreNeverTakenOver) {
    TestHttpServer server([](const HttpRequest&) { return HttpResponse::text(200, "fresh"); });
    // An existing file under the partial name counts as taken, so the download becomes "doc
    // (1).pdf" and that file keeps its content.
    std::ofstream(dir_ / "doc.pdf.zcdownload") << "the user's own file";
    auto r = download(server.url("/"), "doc.pdf");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->filename(), "doc (1).pdf");
    EXPECT_EQ(read_file(*r), "fresh");
    EXPECT_EQ(read_file(dir_ / "doc.pdf.zcdownload"), "the user's own file");

    // A sender's name that ends in the suffix is saved under another name, so
    // a later download of "notes.txt" finds no partial file of its name.
    for (const char* name : {"notes.txt.zcdownload", "notes.txt.ZCDownload"}) {
        auto odd = download(server.url("/"), name);
        ASSERT_TRUE(odd) << odd.error();
        // The suffix is compared without regard to case, so both spellings must be saved under a
        // name that does not end in it.
        EXPECT_FALSE(zelk::ascii_lower(odd->filename().string()).ends_with(".zcdownload")) << *odd;
    }
    auto notes = download(server.url("/"), "notes.txt");
    ASSERT_TRUE(notes) << notes.error();
    EXPECT_EQ(notes->filename(), "notes.txt");
    // The first odd name was saved as "notes.txt_zcdownload", so that name no longer looks like a
    // partial file of "notes.txt".
    EXPECT_EQ(read_file(dir_ / "notes.txt_zcdownload"), "fresh");

    // A running download of report.txt holds report.txt.zcdownload (its
    // body is held back after the first byte, so the file exists and is locked).
    TestHttpServer held([](const HttpRequest&) {
        HttpResponse resp = HttpResponse::text(200, "first body");
        // After one byte the body is held back for 800 ms. The first download's partial file
        // exists during that time, while its final name is still free.
        resp.stall_after_bytes = 1;
        resp.stall_ms = 800;
        return resp;
    });
    // Starts as an error, so a thread that never assigns a result still fails the later assertion
    // with "not run".
    zelk::Result<fs::path> first = std::unexpected(std::string("not run"));
    std::thread runner([&] { first = download(held.url("/"), "report.txt"); });
    while (!fs::exists(dir_ / "report.txt.zcdownload")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto second = download(server.url("/"), "report.txt");
    runner.join();
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE(first) << first.error();
    // The final name was still free, but its partial name was held, so the second download moves
    // on to the next number.
    EXPECT_EQ(second->filename(), "report (1).txt");
    EXPECT_EQ(read_file(*second), "fresh");
    EXPECT_EQ(first->filename(), "report.txt");
    EXPECT_EQ(read_file(*first), "first body");
}

// A Content-Length that is not one plain number fails the request before
// any file is made: the client would stop wherever it read the text up to.
TEST_F(DownloadWorkerTest, ContentLengthTable) {
    const std::string body = "0123456789abcdefghijklmnopqrst";  // 30 bytes
    const auto handler = [&](const HttpRequest& req) {
        HttpResponse r = HttpResponse::text(200, body);
        // The body ends when the connection closes, so only the Content-Length lines decide
        // whether the worker accepts the length.
        r.framing = HttpResponse::Framing::until_close;
        const std::string value = req.target.substr(1);
        std::string::size_type pos = 0;
        // "|" separates repeated header lines; "_" stands for a blank.
        for (std::string part; pos != std::string::npos;) {
            const auto bar = value.find('|', pos);
            // For the target "/12|30" this makes two lines, "12" and "30". For "/30,_30" it makes
            // one line, "30, 30".
            part = value.substr(pos, bar == std::string::npos ? bar : bar - pos);
            for (char& c : part)
                if (c == '_') c = ' ';
            r.headers.emplace_back("Content-Length", part);
            pos = bar == std::string::npos ? bar : bar + 1;
        }
        return r;
    };
    const struct {
        const char* header;
        // Accepted are one optional plus sign, blanks around the number, and repeats of the same
        // value, as separate lines or a comma list. Mixed values, an inner blank, other signs and
        // overflow are refused.
        std::optional<std::uint64_t> total;  // nothing: the download fails
    } cases[] = {
        {"30", 30},
        {"+30", 30},
        {"__30__", 30},
        {"30|30", 30},
        {"30,_30", 30},
        {"12a", {}},
        {"-1", {}},
        {"+-30", {}},
        {"12|30", {}},
        {"30,12", {}},
        {"_", {}},
        {"3_0", {}},
        {"99999999999999999999", {}},
    };
    for (const auto scheme : {TestHttpServer::Scheme::http, TestHttpServer::Scheme::https}) {
        TestHttpServer server(handler, scheme);
        for (const auto& c : cases) {
            events_.clear();
            auto r = download(server.url(std::string("/") + c.header), "len.bin");
            // An empty optional never equals 30, so only the accepting rows take this branch.
            if (c.total == 30u) {
                ASSERT_TRUE(r) << c.header << ": " << r.error();
                EXPECT_EQ(read_file(*r), body);
                EXPECT_EQ(events_.back().total, 30u) << c.header;
                // The file is removed so that the next row's check for an empty folder starts from
                // an empty folder.
                fs::remove(*r);
            } else if (r) {
                ADD_FAILURE() << c.header << " saved " << read_file(*r).size() << " bytes";
                fs::remove(*r);
            } else {
                // A refused length may fail when the headers arrive or as an incomplete file after
                // the body. Either way, no file may remain.
                EXPECT_TRUE(r.error().starts_with("下载失败：") || r.error() == "文件下载不完整，请重试")
                    << c.header << ": " << r.error();
            }
            EXPECT_TRUE(entries().empty()) << c.header;
        }
    }
}

TEST_F(DownloadWorkerTest, FiftyConcurrentDownloadsOfOneNameGiveFiftyIntactFiles) {
    constexpr int kCount = 50;
    auto body_for = [](const std::string& target) {
        // The body starts and ends with its own target, so each saved file can be matched to its
        // request and a mixed file shows at either end.
        return target + "|" + zelk::test::pattern_bytes(100'000) + "|" + target;
    };
    TestHttpServer server([&](const HttpRequest& req) {
        HttpResponse r = HttpResponse::text(200, body_for(req.target));
        // 100,000 bytes in writes of 25,000 with 20 ms pauses keep all 50 transfers running at the
        // same time.
        r.write_size = 25'000;  // keep the transfers overlapping
        r.pause_between_writes_ms = 20;
        return r;
    });
    std::vector<zelk::Result<fs::path>> results(kCount);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCount; ++i)
        threads.emplace_back([&, i] {
            DownloadJob job{std::to_string(i), server.url("/file/" + std::to_string(i)), "same name.dat",
                            [this] { return zelk::Result<fs::path>(dir_); }};
            results[i] = zelk::downloads::download_file_worker(job, {}, options_);
        });
    for (auto& t : threads) t.join();

    std::set<fs::path> paths;
    for (int i = 0; i < kCount; ++i) {
        ASSERT_TRUE(results[i]) << i << ": " << results[i].error();
        EXPECT_EQ(read_file(*results[i]), body_for("/file/" + std::to_string(i))) << i;
        paths.insert(*results[i]);
    }
    // Fifty distinct paths and exactly fifty entries mean that no two downloads shared a name and
    // no partial file was left behind.
    EXPECT_EQ(paths.size(), std::size_t(kCount));
    EXPECT_EQ(entries().size(), std::size_t(kCount));  // no partial file is left
    EXPECT_TRUE(entries().contains("same name.dat"));
}

TEST_F(DownloadWorkerTest, ProgressEventsAreSpacedAndEndWithTheFinalCount) {
    // 240,000 bytes go out in 30 writes of 8,000 with 25 ms pauses, about 750 ms of data.
    const std::size_t size = 30 * 8'000;
    TestHttpServer server([&](const HttpRequest&) {
        HttpResponse r = HttpResponse::text(200, zelk::test::pattern_bytes(size));
        r.write_size = 8'000;
        r.pause_between_writes_ms = 25;  // about 750 ms of trickling data
        return r;
    });
    auto r = download(server.url("/"), "slow.bin");
    ASSERT_TRUE(r) << r.error();
    ASSERT_GE(events_.size(), 3u);
    // With events at least 150 ms apart over about 750 ms, plus the final event, there should be
    // from 3 to 8 events.
    EXPECT_LE(events_.size(), 8u);
    // Timed events are at least 150 ms apart; only the final one may follow closely.
    for (std::size_t i = 1; i + 1 < events_.size(); ++i)
        EXPECT_GE(events_[i].at - events_[i - 1].at, std::chrono::milliseconds(150)) << i;
    // The counts never go down from one event to the next.
    for (std::size_t i = 1; i < events_.size(); ++i) EXPECT_GE(events_[i].downloaded, events_[i - 1].downloaded);
    EXPECT_EQ(events_.back().downloaded, size);
    EXPECT_EQ(events_.back().total, size);
    EXPECT_LT(events_.front().downloaded, size);  // a timed event came while data flowed
}

TEST_F(DownloadWorkerTest, AWriteFailureRemovesThePartialFile) {
    TestHttpServer server([](const HttpRequest&) { return HttpResponse::text(200, std::string(1'000'000, 'z')); });
    // The file-size limit makes the writes fail with EFBIG instead of a signal.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    rlimit small = old_limit;
    // The soft limit is 100,000 bytes, so writing the 1,000,000-byte body fails part-way.
    small.rlim_cur = 100'000;
    setrlimit(RLIMIT_FSIZE, &small);
    auto r = download(server.url("/"), "big.bin");
    // The old limit and the old handler are restored before any assertion, so an early return
    // cannot leave them in force for later tests.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("保存文件失败：")) << r.error();
    EXPECT_GT(r.error().size(), std::string("保存文件失败：").size());
    // The partial file written up to the limit must be removed.
    EXPECT_TRUE(entries().empty());
}

}  // namespace
