// Download throughput: the download worker beside `curl -o` of the same file
// from the same local server, in the same run. Prints both throughputs, the
// ratio and the worker's peak memory before and after.
//
//   downloads_bench [size in MiB, default 1024] [runs, default 2]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "downloads/download.hpp"
#include "platform/os/os.hpp"
#include "support/temp_dir.hpp"
#include "test_http_server.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// ru_maxrss is the process's high-water mark, in KiB on Linux, so a later reading is never below
// an earlier one. RUSAGE_SELF leaves out child processes, so the curl runs do not raise it and the
// figures reflect only this process, including the worker.
long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

double mib_per_s(std::uint64_t bytes, double seconds) { return double(bytes) / (1024.0 * 1024.0) / seconds; }

}  // namespace

int main(int argc, char** argv) {
    // The size is taken in MiB and turned into bytes, so an argument of 64 gives 64 * 1024 * 1024
    // = 67108864 bytes per download.
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 2;
    const std::uint64_t size = mib * 1024 * 1024;

    // Every request, whatever its path, is answered with a generated body of `size` bytes; the
    // handler reads `size` by reference, so it must outlive the server.
    zelk::test::TestHttpServer server([&](const zelk::test::HttpRequest&) {
        zelk::test::HttpResponse r;
        r.generated_length = size;
        r.headers.emplace_back("Content-Type", "application/octet-stream");
        return r;
    });
    const std::string url = server.url("/big.bin");

    // Both copies land in this one directory, and each is removed after its size check, so at most
    // one full-size file is on disk at a time.
    const zelk::test::TempDir temp("zelk-download-bench");
    const fs::path& dir = temp.path;

    double best_curl = 0, best_worker = 0;
    // This reading is taken before any download, so a rise in the "after" figure is what the
    // download runs added to the peak.
    const long rss_before = peak_rss_kib();
    for (int run = 0; run < runs; ++run) {
        const fs::path curl_file = dir / "curl.bin";
        auto t0 = Clock::now();
        // -f makes curl exit non-zero on an HTTP error status, so a failed fetch is not timed as a
        // success. The measured time includes starting the curl process.
        auto curl = zelk::os::run_and_wait("curl", {"-s", "-f", "-o", curl_file.string(), url});
        const double curl_s = std::chrono::duration<double>(Clock::now() - t0).count();
        std::error_code ec;
        // The ec overload keeps a missing file from throwing. A short or absent file fails this
        // size comparison and ends the benchmark before any throughput is printed.
        if (!curl || curl->exit_code != 0 || fs::file_size(curl_file, ec) != size) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
        fs::remove(curl_file);

        // The last member is a callback that hands back the temporary directory as a successful
        // Result.
        zelk::downloads::DownloadJob job{"bench", url, "worker.bin",
                                         [&] { return zelk::Result<fs::path>(dir); }};
        std::uint64_t events = 0;
        t0 = Clock::now();
        // `events` counts each JSON event the worker reports, to show how often it reports during
        // the download.
        auto saved = zelk::downloads::download_file_worker(job, [&](const nlohmann::json&) { ++events; });
        const double worker_s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!saved || fs::file_size(*saved, ec) != size) {
            std::fprintf(stderr, "worker failed: %s\n", saved ? "wrong size" : saved.error().c_str());
            return 1;
        }
        fs::remove(*saved);

        // A ratio above 1 means the worker was faster; for example, curl at 800 MiB/s and the
        // worker at 780 MiB/s gives 0.975.
        const double c = mib_per_s(size, curl_s), w = mib_per_s(size, worker_s);
        std::printf("run %d: curl %.1f MiB/s, worker %.1f MiB/s (%llu events), ratio %.3f\n", run + 1, c, w,
                    (unsigned long long)events, w / c);
        best_curl = std::max(best_curl, c);
        best_worker = std::max(best_worker, w);
    }
    const long rss_after = peak_rss_kib();

    std::printf("file %llu MiB from %s\n", (unsigned long long)mib, url.c_str());
    std::printf("curl -o : %.1f MiB/s (best of %d)\n", best_curl, runs);
    std::printf("worker  : %.1f MiB/s (best of %d)\n", best_worker, runs);
    // The two bests may come from different runs, so this ratio compares each side at its fastest.
    std::printf("ratio   : %.3f (worker / curl; target >= 0.97)\n", best_worker / best_curl);
    std::printf("peak RSS: %ld KiB before, %ld KiB after the downloads\n", rss_before, rss_after);
    return 0;
}
