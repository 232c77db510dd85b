// Installer download throughput with the SHA-256 checked while streaming,
// beside `curl | sha256sum` of the same body from the same local server, in
// the same run. Prints both, and the ratio (target: at least 0.95).
//
//   updater_download_bench [size in MiB, default 1024] [runs, default 3]
//
// The served body is the test server's generated pattern, which does not
// begin with "MZ": each download streams, writes and hashes the whole body,
// passes the size and digest checks, and is then refused by the form check
// ("下载到的文件不是有效的安装包"), which is the expected end here.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/os/os.hpp"
#include "support/env_override.hpp"
#include "support/temp_dir.hpp"
#include "test_http_server.hpp"
#include "updater/download.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double mib_per_s(std::uint64_t bytes, double seconds) { return double(bytes) / (1024.0 * 1024.0) / seconds; }

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::uint64_t size = mib * 1024 * 1024;

    zelk::test::TestHttpServer server([&](const zelk::test::HttpRequest&) {
        zelk::test::HttpResponse r;
        r.generated_length = size;
        r.headers.emplace_back("Content-Type", "application/octet-stream");
        return r;
    });
    const std::string url = server.url("/ZelkChat-setup.exe");

    const zelk::test::TempDir dir("zelk-updater-bench");
    const zelk::test::EnvOverride tmpdir("TMPDIR", dir.path);
    const zelk::test::EnvOverride cache("XDG_CACHE_HOME", dir.path);  // the update folder goes in here

    double best_pipe = 0, best_worker = 0;
    std::string digest;
    for (int run = 0; run < runs; ++run) {
        auto t0 = Clock::now();
        auto pipe = zelk::os::run_and_wait("/bin/sh", {"-c", "curl -s -f \"$1\" | sha256sum", "sh", url},
                                           {.capture_output = true});
        const double pipe_s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!pipe || pipe->exit_code != 0 || pipe->output.size() < 64) {
            std::fprintf(stderr, "curl | sha256sum failed\n");
            return 1;
        }
        digest = pipe->output.substr(0, 64);

        zelk::updater::UpdateState state;
        const zelk::updater::DownloadRequest request{url, "bench", digest, size};
        t0 = Clock::now();
        const auto outcome = zelk::updater::download_installer(request, state, [](const nlohmann::json&) {});
        const double worker_s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (outcome || outcome.error() != "下载到的文件不是有效的安装包") {
            std::fprintf(stderr, "unexpected outcome: %s\n", outcome ? outcome->c_str() : outcome.error().c_str());
            return 1;
        }

        const double p = mib_per_s(size, pipe_s), w = mib_per_s(size, worker_s);
        std::printf("run %d: curl | sha256sum %.1f MiB/s, installer download %.1f MiB/s (digest checked)\n", run + 1, p,
                    w);
        best_pipe = std::max(best_pipe, p);
        best_worker = std::max(best_worker, w);
    }

    std::printf("body %llu MiB, sha256 %s\n", static_cast<unsigned long long>(mib), digest.c_str());
    std::printf("best: curl | sha256sum %.1f MiB/s, installer download %.1f MiB/s, ratio %.3f (target >= 0.95)\n",
                best_pipe, best_worker, best_worker / best_pipe);
    return 0;
}
