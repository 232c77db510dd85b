// HTTPS through WinHTTP against the Linux build's test server (a program of
// this machine that Wine starts) whose certificate comes from a throwaway CA
// that nothing trusts: the connection must be refused. (Wine 8's chain
// engine trusts only the roots it reads from the build machine's certificate
// files; a CA added to the user's or the machine's Root store still ends as
// an untrusted root, so the successful HTTPS paths are covered by the Linux
// build's tests only.)
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/http_get.hpp"
#include "win_test_support.hpp"

namespace {

// Wine shows this machine's root folder as drive Z:.
std::wstring wine_path(const std::string& unix_path) {
    std::wstring out = L"Z:";
    for (const char c : unix_path) out += c == '/' ? L'\\' : wchar_t(static_cast<unsigned char>(c));
    return out;
}

// The server program, started through Wine; it tells its port and CA
// through a file and stops when the file is removed.
class HttpsFixture {
public:
    HttpsFixture() {
        using UnixName = char*(__cdecl*)(LPCWSTR);
        const auto unix_name = reinterpret_cast<UnixName>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
        if (!unix_name) return;
        info_ = dir_.path() / "https-fixture.txt";
        char* unix_info = unix_name(info_.c_str());
        if (!unix_info) return;
        const std::string unix_path = unix_info;
        HeapFree(GetProcessHeap(), 0, unix_info);

        const std::wstring program = wine_path(ZELK_HTTPS_FIXTURE);
        std::wstring line = L"\"" + program + L"\" \"" + std::wstring(unix_path.begin(), unix_path.end()) + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                            &process))
            return;
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        for (int i = 0; i < 300 && !std::filesystem::exists(info_); ++i) Sleep(50);
        std::ifstream in(info_);
        std::string port;
        std::getline(in, port);
        std::getline(in, ca_file_);
        if (!port.empty()) port_ = std::stoi(port);
    }
    ~HttpsFixture() {
        std::error_code ignored;
        std::filesystem::remove(info_, ignored);
    }
    bool ready() const { return port_ > 0 && !ca_file_.empty(); }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

private:
    zelk::test::ScratchDir dir_;
    std::filesystem::path info_;
    int port_ = 0;
    std::string ca_file_;
};

std::expected<zelk::http::Head, zelk::http::Error> fetch(const std::string& url, std::string& body) {
    return zelk::http::get(url, {}, [&](std::span<const std::uint8_t> chunk) {
        body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return true;
    });
}

TEST(WindowsHttps, CertificatesAreVerified) {
    HttpsFixture server;
    ASSERT_TRUE(server.ready()) << "the HTTPS test server did not start";
    for (const char* path : {"/file", "/hop/2", "/missing"}) {
        std::string body;
        auto untrusted = fetch(server.url(path), body);
        ASSERT_FALSE(untrusted) << path << ": a certificate from an unknown CA must be refused";
        EXPECT_NE(untrusted.error().kind, zelk::http::Failure::status) << path << ": no response is read";
        EXPECT_EQ(body, "") << path;
    }
}

}  // namespace
