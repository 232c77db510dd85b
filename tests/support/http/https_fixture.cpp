// A stand-alone HTTPS server for the Windows tests, which run under Wine and
// start it as a program of this machine. It writes its port and the
// throwaway CA's PEM file, two lines, into the file its one argument names,
// and serves until that file is removed (at most ten minutes).
//   /file       200, 300,000 pattern bytes
//   /missing    404
//   /hop/N      N redirects, then 200 "arrived"
//   /to/URL     a redirect to URL
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "test_http_server.hpp"

using zelk::test::HttpRequest;
using zelk::test::HttpResponse;
using zelk::test::TestHttpServer;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::filesystem::path info = argv[1];
    TestHttpServer server(
        [](const HttpRequest& r) {
            if (r.target == "/file") {
                HttpResponse res = HttpResponse::text(200, "");
                res.generated_length = 300000;
                return res;
            }
            if (r.target.starts_with("/to/")) return HttpResponse::redirect(r.target.substr(4));
            if (r.target.starts_with("/hop/")) {
                const int n = std::stoi(r.target.substr(5));
                if (n == 0) return HttpResponse::text(200, "arrived");
                return HttpResponse::redirect("/hop/" + std::to_string(n - 1));
            }
            return HttpResponse::text(404, "missing");
        },
        TestHttpServer::Scheme::https);
    std::filesystem::path temp = info;
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << server.port() << "\n" << server.ca_file() << "\n";
    }
    std::filesystem::rename(temp, info);
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (std::filesystem::exists(info) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}
