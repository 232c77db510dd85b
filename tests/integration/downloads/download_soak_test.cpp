// A soak of the download worker and the installer download against local
// servers that inject a fault, picked at random, into every response:
// connections dropped part-way, stalls, short and long bodies, bad and
// missing lengths, error statuses, redirect chains and loops, slow heads.
// Every request must end in the command's own failure text or a complete,
// correct file; no partial file may stay behind and no file that was there
// before may change. Ended by count, not by time.
//
// The seed is printed; ZELK_SOAK_SEED=<n> replays a run.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <openssl/sha.h>

#include "common/text.hpp"
#include "downloads/download.hpp"
#include "downloads/file_names.hpp"
#include "support/env_override.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "test_http_server.hpp"
#include "updater/download.hpp"
#include "updater/folder.hpp"

namespace {

namespace fs = std::filesystem;
using zelk::test::read_file;
using zelk::test::write_file;
using zelk::test::HttpRequest;
using zelk::test::HttpResponse;
using zelk::test::TestHttpServer;

constexpr int kWorkerRequests = 1000;
constexpr int kInstallerRequests = 150;
constexpr int kThreads = 8;
constexpr long kReadTimeoutMs = 2000;

enum class Fault {
    clean,      // Content-Length and the whole body
    no_length,  // the body ends when the connection closes
    chunked,
    long_body,      // more body than Content-Length announces
    short_body,     // fewer bytes than announced, then the connection closes
    drop,           // the same, cut at a random offset of a longer body
    stall,          // a pause well within the read time-out
    stall_timeout,  // a pause far beyond it
    bad_length,     // a Content-Length that is not a plain number
    status,         // 4xx or 5xx
    redirects,      // a chain the client follows to the body
    redirect_loop,
    slow_head,  // the status line comes late
    drip,       // the body in small pieces with pauses
};

struct Case {
    Fault fault = Fault::clean;
    bool https = false;
    std::string body;             // what the server has for this request
    std::uint64_t announced = 0;  // short/long/drop: the Content-Length sent
    int status = 200;
    std::string length_text;  // bad_length
    int hops = 0;             // redirects
    int delay_ms = 0;         // stall, slow head, drip
    std::string name;         // worker: the name the page sends
    // installer only
    std::optional<std::string> sha256;
    std::optional<std::uint64_t> expected_size;
};

std::string sha256_hex(std::string_view data) {
    unsigned char out[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
    return zelk::hex_encode_lower(std::span<const std::uint8_t>(out, sizeof out));
}

// Every regular file below `dir` with its content.
std::map<fs::path, std::string> snapshot(const fs::path& dir) {
    std::map<fs::path, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files[e.path()] = read_file(e.path());
    return files;
}

std::uint64_t seed() {
    if (const char* s = std::getenv("ZELK_SOAK_SEED")) return std::strtoull(s, nullptr, 10);
    return std::random_device{}();
}

std::string random_bytes(std::mt19937_64& rng, std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = char(rng());
    return s;
}

// Picks a fault and its details. `body` is the complete content the server holds.
Case random_case(std::mt19937_64& rng, std::string body) {
    Case c;
    c.body = std::move(body);
    c.https = rng() % 4 == 0;
    // Weights: the clean and the quick faults often, the slow ones rarely.
    static constexpr std::pair<Fault, int> kWeights[] = {
        {Fault::clean, 12},     {Fault::no_length, 8}, {Fault::chunked, 8},   {Fault::long_body, 8},
        {Fault::short_body, 8}, {Fault::drop, 10},     {Fault::stall, 4},     {Fault::stall_timeout, 1},
        {Fault::bad_length, 8}, {Fault::status, 8},    {Fault::redirects, 6}, {Fault::redirect_loop, 4},
        {Fault::slow_head, 4},  {Fault::drip, 3},
    };
    int total = 0;
    for (const auto& [f, w] : kWeights) total += w;
    int pick = int(rng() % unsigned(total));
    for (const auto& [f, w] : kWeights) {
        if (pick < w) {
            c.fault = f;
            break;
        }
        pick -= w;
    }
    // A pause part-way needs a body with a middle.
    if ((c.fault == Fault::stall || c.fault == Fault::stall_timeout) && c.body.size() < 2) c.body += "..";
    const std::uint64_t size = c.body.size();
    switch (c.fault) {
        case Fault::long_body: c.announced = size == 0 ? 0 : rng() % size; break;
        case Fault::short_body: c.announced = size + 1 + rng() % 5000; break;
        case Fault::drop:
            // The server sends a random part of the body and hangs up.
            c.announced = size + 1;
            c.body.resize(rng() % (size + 1));
            break;
        case Fault::stall: c.delay_ms = int(10 + rng() % 150); break;
        case Fault::stall_timeout: c.delay_ms = 5000; break;
        case Fault::bad_length: {
            const std::string n = std::to_string(size);
            std::vector<std::string> texts = {"abc", "-1", "-" + n, "", " ", n + "abc", "99999999999999999999999",
                                              "+" + n, n + ", " + n, n + " " + n,
                                              // leading digits that announce less than the body
                                              "1e3", "0x10", std::to_string(size / 2) + "abc"};
            c.length_text = texts[rng() % texts.size()];
            break;
        }
        case Fault::status: {
            static constexpr int kStatuses[] = {400, 401, 403, 404, 410, 429, 500, 502, 503, 504};
            c.status = kStatuses[rng() % std::size(kStatuses)];
            break;
        }
        case Fault::redirects:
            c.hops = int(1 + rng() % 5);  // the client follows at most 5
            break;
        case Fault::slow_head: c.delay_ms = int(20 + rng() % 300); break;
        case Fault::drip: c.delay_ms = int(1 + rng() % 3); break;
        default: break;
    }
    return c;
}

// The response for hop `hop` of case `c`; `self` is the case's own path.
HttpResponse respond(const Case& c, const std::string& self, int hop) {
    switch (c.fault) {
        case Fault::redirects:
            if (hop < c.hops) return HttpResponse::redirect(self + "?hop=" + std::to_string(hop + 1));
            break;
        case Fault::redirect_loop: return HttpResponse::redirect(self + "?hop=0", hop % 2 ? 301 : 302);
        case Fault::status: return HttpResponse::text(c.status, "fault " + std::to_string(c.status));
        default: break;
    }
    HttpResponse r = HttpResponse::text(200, c.body);
    r.write_size = 16384;
    switch (c.fault) {
        case Fault::no_length: r.framing = HttpResponse::Framing::until_close; break;
        case Fault::chunked: r.framing = HttpResponse::Framing::chunked; break;
        case Fault::long_body:
        case Fault::short_body:
        case Fault::drop: r.declared_length = c.announced; break;
        case Fault::stall:
        case Fault::stall_timeout:
            r.stall_after_bytes = c.body.size() / 2;
            r.stall_ms = c.delay_ms;
            break;
        case Fault::bad_length:
            r.framing = HttpResponse::Framing::until_close;
            r.headers = {{"Content-Length", c.length_text}};
            break;
        case Fault::slow_head: r.delay_headers_ms = c.delay_ms; break;
        case Fault::drip:
            r.write_size = 4096;
            r.pause_between_writes_ms = c.delay_ms;
            break;
        default: break;
    }
    return r;
}

// Two servers (http and https) that answer "/case/<n>[?hop=<i>]" from a table
// that is complete before the first request.
class FaultServers {
public:
    explicit FaultServers(const std::vector<Case>& cases)
        : cases_(cases),
          http_([this](const HttpRequest& r) { return answer(r); }, TestHttpServer::Scheme::http),
          https_([this](const HttpRequest& r) { return answer(r); }, TestHttpServer::Scheme::https) {}

    std::string url(std::size_t n) const {
        const std::string path = "/case/" + std::to_string(n);
        return cases_[n].https ? https_.url(path) : http_.url(path);
    }
    std::string ca_file() const { return https_.ca_file(); }
    std::size_t requests() const { return http_.request_count() + https_.request_count(); }

private:
    HttpResponse answer(const HttpRequest& req) const {
        std::string_view t = req.target;
        if (!t.starts_with("/case/")) return HttpResponse::text(404, "unknown");
        t.remove_prefix(6);
        const auto q = t.find('?');
        const std::size_t n = std::stoul(std::string(t.substr(0, q)));
        const int hop = q == std::string_view::npos ? 0 : std::stoi(std::string(t.substr(q + 5)));
        if (n >= cases_.size()) return HttpResponse::text(404, "unknown");
        return respond(cases_[n], "/case/" + std::to_string(n), hop);
    }

    const std::vector<Case>& cases_;
    TestHttpServer http_;
    TestHttpServer https_;
};

// Faults after which the request must fail, and those after which it must succeed.
bool must_fail(Fault f) {
    return f == Fault::short_body || f == Fault::drop || f == Fault::stall_timeout || f == Fault::status ||
           f == Fault::redirect_loop;
}
bool must_succeed(Fault f) {
    return f == Fault::clean || f == Fault::no_length || f == Fault::chunked || f == Fault::stall ||
           f == Fault::redirects || f == Fault::slow_head || f == Fault::drip;
}

// What a successful download may hold: the whole body, or for a long body
// the part that Content-Length announced.
bool correct_content(const Case& c, const std::string& got) {
    if (c.fault == Fault::long_body) return got == c.body.substr(0, c.announced);
    return got == c.body;
}

bool starts_with_any(const std::string& text, std::initializer_list<std::string_view> prefixes) {
    for (auto p : prefixes)
        if (text.starts_with(p)) return true;
    return false;
}

std::string describe(std::size_t n, const Case& c);

const char* fault_name(Fault f) {
    static constexpr const char* kNames[] = {"clean",     "no_length",     "chunked",       "long_body",  "short_body",
                                             "drop",      "stall",         "stall_timeout", "bad_length", "status",
                                             "redirects", "redirect_loop", "slow_head",     "drip"};
    return kNames[int(f)];
}

// "case N (fault ...): " for a complaint.
std::string describe(std::size_t n, const Case& c) {
    std::string text = "case " + std::to_string(n) + " (" + fault_name(c.fault);
    if (c.fault == Fault::bad_length) text += " \"" + c.length_text + "\"";
    if (c.fault == Fault::long_body || c.fault == Fault::short_body)
        text += " announcing " + std::to_string(c.announced);
    return text + ", " + std::to_string(c.body.size()) + " bytes): ";
}

// Runs `count` jobs on kThreads threads; `job(n)` gives "" or a complaint.
std::vector<std::string> run_all(int count, int threads, const std::function<std::string(std::size_t)>& job) {
    std::atomic<int> next{0};
    std::mutex mutex;
    std::vector<std::string> complaints;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (int n; (n = next.fetch_add(1)) < count;) {
                std::string complaint = job(std::size_t(n));
                if (complaint.empty()) continue;
                std::lock_guard lock(mutex);
                complaints.push_back(std::move(complaint));
            }
        });
    for (auto& t : pool) t.join();
    return complaints;
}

class DownloadSoak : public ::testing::Test {
protected:
    void SetUp() override {
        (void)zelk::test::TestCertificates::instance();  // in the real temporary folder, before any TMPDIR change
        seed_ = seed();
        std::printf("download soak seed: %llu (ZELK_SOAK_SEED replays it)\n", static_cast<unsigned long long>(seed_));
    }
    zelk::test::TempDir tmp_{"zelk-soak"};
    fs::path root_ = tmp_.path;
    std::uint64_t seed_ = 0;
};

TEST_F(DownloadSoak, WorkerEndsEveryFaultWithItsOwnTextOrACompleteFile) {
    const fs::path folder = root_ / "Downloads";
    fs::create_directories(folder);
    // Files already there, some under the names the page asks for.
    write_file(folder / "soak.bin", "kept 1");
    write_file(folder / "soak (1).bin", "kept 2");
    write_file(folder / "report.pdf", "kept 3");
    write_file(folder / ("soak.bin" + std::string(zelk::downloads::kPartialSuffix)), "someone else's partial");
    const auto before = snapshot(folder);

    std::mt19937_64 rng(seed_);
    const std::string names[] = {"soak.bin",
                                 "report.pdf",
                                 "../../soak.bin",
                                 "a/b\\CON.txt",
                                 "新文件.txt",
                                 "no extension",
                                 std::string(300, 'x') + ".bin",
                                 ".profile",
                                 "trailing. . "};
    std::vector<Case> cases;
    for (int n = 0; n < kWorkerRequests; ++n) {
        const std::size_t size = rng() % 4 == 0 ? rng() % 64 : rng() % (256 * 1024);
        Case c = random_case(rng, random_bytes(rng, size));
        c.name = names[rng() % std::size(names)];
        cases.push_back(std::move(c));
    }
    FaultServers servers(cases);
    zelk::http::Options options;
    options.ca_file = servers.ca_file();
    options.read_timeout_ms = kReadTimeoutMs;

    std::mutex mutex;
    std::map<fs::path, std::size_t> saved;  // path -> case
    std::map<std::string, int> outcomes;
    const auto complaints = run_all(kWorkerRequests, kThreads, [&](std::size_t n) -> std::string {
        const Case& c = cases[n];
        zelk::downloads::DownloadJob job{"soak-" + std::to_string(n), servers.url(n), c.name,
                                         [&] { return zelk::Result<fs::path>(folder); }};
        const auto got = zelk::downloads::download_file_worker(job, {}, options);
        const std::string where = describe(n, c);
        std::lock_guard lock(mutex);
        outcomes[std::string(fault_name(c.fault)) + (got ? " saved" : " failed")]++;
        if (!got) {
            if (must_succeed(c.fault)) return where + "failed: " + got.error();
            if (!starts_with_any(got.error(), {"下载失败：", "下载中断：", "文件下载不完整，请重试"}))
                return where + "unexpected failure text: " + got.error();
            return {};
        }
        if (must_fail(c.fault)) return where + "saved " + got->string() + " although the response was broken";
        if (got->parent_path() != folder) return where + "saved outside the folder: " + got->string();
        if (before.contains(*got) || saved.contains(*got))
            return where + "saved over an existing file " + got->string();
        saved[*got] = n;
        const std::string content = read_file(*got);
        if (!correct_content(c, content))
            return where + "saved " + std::to_string(content.size()) + " bytes of " + std::to_string(c.body.size());
        return {};
    });
    for (const auto& complaint : complaints) ADD_FAILURE() << complaint;
    for (const auto& [what, count] : outcomes) std::printf("  %-24s %d\n", what.c_str(), count);

    EXPECT_GE(servers.requests(), std::size_t(kWorkerRequests));
    // Nothing else is left: the files from before, unchanged, and one file per success.
    const auto after = snapshot(folder);
    for (const auto& [path, content] : before) {
        ASSERT_TRUE(after.contains(path)) << path;
        EXPECT_EQ(after.at(path), content) << path;
    }
    EXPECT_EQ(after.size(), before.size() + saved.size());
    for (const auto& [path, content] : after)
        EXPECT_TRUE(before.contains(path) || saved.contains(path)) << "left behind: " << path;
    std::set<fs::path> outside;
    for (const auto& e : fs::directory_iterator(root_)) outside.insert(e.path());
    EXPECT_EQ(outside, std::set<fs::path>{folder});
}

TEST_F(DownloadSoak, InstallerDownloadEndsEveryFaultWithItsOwnTextOrACompleteInstaller) {
    zelk::test::EnvOverride cache_home("XDG_CACHE_HOME", root_);  // before any thread: the update folder goes here
    const fs::path update = zelk::updater::update_dir().value();
    fs::create_directories(update);
    write_file(update / "unrelated.txt", "not ours");
    std::string kept = "MZ" + std::string(zelk::updater::kMinInstallerSize, 'k');
    write_file(update / zelk::updater::installer_file_name("1.0.0"), kept);
    const auto before = snapshot(update);

    std::mt19937_64 rng(seed_ ^ 0x5eed);
    std::vector<Case> cases;
    for (int n = 0; n < kInstallerRequests; ++n) {
        const std::size_t size = zelk::updater::kMinInstallerSize + rng() % 65536;
        std::string body = random_bytes(rng, size);
        if (rng() % 10 != 0) body.replace(0, 2, "MZ");  // now and then not an installer at all
        Case c = random_case(rng, std::move(body));
        c.https = true;
        switch (rng() % 4) {
            case 0: c.sha256 = sha256_hex(c.body); break;
            case 1: c.sha256 = sha256_hex(c.body + "x"); break;
            default: break;
        }
        if (rng() % 4 == 0) c.expected_size = rng() % 2 ? c.body.size() : c.body.size() + 1;
        cases.push_back(std::move(c));
    }
    FaultServers servers(cases);
    zelk::http::Options options;
    options.ca_file = servers.ca_file();
    options.read_timeout_ms = kReadTimeoutMs;
    const zelk::updater::UpdateState state;

    std::mutex mutex;
    std::set<fs::path> saved;
    std::map<std::string, int> outcomes;
    const auto complaints = run_all(kInstallerRequests, 4, [&](std::size_t n) -> std::string {
        const Case& c = cases[n];
        const std::string version = "9.0." + std::to_string(n);
        auto request = zelk::updater::prepare_download_request(servers.url(n), version, c.sha256, c.expected_size);
        if (!request) return "case " + std::to_string(n) + ": refused: " + request.error();
        const auto got = zelk::updater::download_installer(
            *request, state, [](const nlohmann::json&) {}, options);
        const std::string where = describe(n, c);
        const fs::path installer = update / zelk::updater::installer_file_name(version);
        const bool partial_left = fs::exists(update / zelk::updater::partial_installer_file_name(version));

        // The one file a success may hold: what the server had, within the
        // announced length, as the page described it, in the form of an installer.
        const std::string expected = c.fault == Fault::long_body ? c.body.substr(0, c.announced) : c.body;
        const bool acceptable = expected.size() >= zelk::updater::kMinInstallerSize && expected.starts_with("MZ") &&
                                (!c.sha256 || *c.sha256 == sha256_hex(expected)) &&
                                (!c.expected_size || *c.expected_size == expected.size());
        std::lock_guard lock(mutex);
        outcomes[std::string(fault_name(c.fault)) + (got ? " saved" : " failed")]++;
        if (partial_left) return where + "a partial installer was left behind";
        if (!got) {
            if (fs::exists(installer)) return where + "failed but left " + installer.string();
            if (must_succeed(c.fault) && acceptable) return where + "failed: " + got.error();
            if (!starts_with_any(got.error(), {"下载失败：", "下载中断：", "安装包下载不完整，请重试",
                                               "安装包校验失败，请重新下载", "下载到的文件不是有效的安装包"}))
                return where + "unexpected failure text: " + got.error();
            return {};
        }
        if (must_fail(c.fault) || !acceptable) return where + "accepted a broken or unwanted installer";
        if (fs::path(*got) != installer) return where + "saved as " + *got;
        saved.insert(installer);
        if (read_file(installer) != expected) return where + "the installer's content is wrong";
        return {};
    });
    for (const auto& complaint : complaints) ADD_FAILURE() << complaint;
    for (const auto& [what, count] : outcomes) std::printf("  %-24s %d\n", what.c_str(), count);

    EXPECT_GE(servers.requests(), std::size_t(kInstallerRequests));
    const auto after = snapshot(update);
    for (const auto& [path, content] : before) {
        ASSERT_TRUE(after.contains(path)) << path;
        EXPECT_EQ(after.at(path), content) << path;
    }
    for (const auto& [path, content] : after)
        EXPECT_TRUE(before.contains(path) || saved.contains(path)) << "left behind: " << path;
}

}  // namespace
