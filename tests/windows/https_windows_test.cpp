// HTTPS through WinHTTP against the Linux build's test server (a program of
// this machine that Wine starts) whose certificate comes from a throwaway CA.
// Trusted by nothing, the connection must be refused; given as the request's
// own trust store (Options::ca_file), the transfers work, and keep_https
// refuses a redirect to plain http. (Wine 8's chain engine trusts only the
// roots it reads from the build machine's certificate files; a CA added to
// the user's or the machine's Root store still ends as an untrusted root.)
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/http_get.hpp"
#include "loopback_server.hpp"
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
    // The CA's file as a Windows path.
    std::string ca_file() const {
        const std::wstring wide = wine_path(ca_file_);
        return std::string(wide.begin(), wide.end());
    }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    // The same server by its name, which its certificate also carries: Wine's
    // name check matches host names only, not addresses.
    std::string named_url(const std::string& path) const { return "https://localhost:" + std::to_string(port_) + path; }

private:
    zelk::test::ScratchDir dir_;
    std::filesystem::path info_;
    int port_ = 0;
    std::string ca_file_;
};

std::expected<zelk::http::Head, zelk::http::Error> fetch(const std::string& url, std::string& body,
                                                         const zelk::http::Options& options = {}) {
    return zelk::http::get(
        url, {},
        [&](std::span<const std::uint8_t> chunk) {
            body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
            return true;
        },
        options);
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

TEST(WindowsHttps, ATrustStoreOfItsOwnAndRedirectsThatKeepHttps) {
    HttpsFixture server;
    ASSERT_TRUE(server.ready()) << "the HTTPS test server did not start";
    zelk::http::Options trusted;
    trusted.ca_file = server.ca_file();
    std::string file;
    auto got = fetch(server.named_url("/file"), file, trusted);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(file.size(), 300000u);
    std::string hops;
    auto arrived = fetch(server.named_url("/hop/2"), hops, trusted);
    ASSERT_TRUE(arrived) << arrived.error().message;
    EXPECT_EQ(hops, "arrived");
    EXPECT_EQ(arrived->effective_url, server.named_url("/hop/0"));

    // keep_https: the redirect to plain http is refused before it is followed.
    zelk::test::LoopbackServer plain([](const zelk::test::Request&) { return zelk::test::Response{.body = "plain"}; });
    zelk::http::Options keep = trusted;
    keep.keep_https = true;
    std::string body;
    auto refused = fetch(server.named_url("/to/" + plain.url("/x")), body, keep);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, zelk::http::Failure::insecure_redirect) << refused.error().message;
    EXPECT_NE(refused.error().message.find(plain.url("/x")), std::string::npos) << refused.error().message;
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_EQ(body, "");
    auto across = fetch(server.named_url("/to/" + server.named_url("/hop/0")), body, keep);
    ASSERT_TRUE(across) << across.error().message;
    EXPECT_EQ(body, "arrived");

    body.clear();
    auto followed = fetch(server.named_url("/to/" + plain.url("/x")), body, trusted);
    ASSERT_TRUE(followed) << followed.error().message;
    EXPECT_EQ(body, "plain");

    // A trust store that does not hold the server's CA vouches for nothing:
    // another run of the server has a CA of its own.
    HttpsFixture second;
    ASSERT_TRUE(second.ready());
    zelk::http::Options wrong_ca;
    wrong_ca.ca_file = second.ca_file();
    body.clear();
    auto mismatch = fetch(server.named_url("/file"), body, wrong_ca);
    ASSERT_FALSE(mismatch) << "a certificate from another CA";
    EXPECT_NE(mismatch.error().kind, zelk::http::Failure::status);
    EXPECT_EQ(body, "");
    zelk::test::ScratchDir dir;
    const auto other = dir.path() / "other.pem";
    zelk::test::write_file(other, "not a certificate");
    zelk::http::Options unusable;
    unusable.ca_file = other.string();
    EXPECT_FALSE(fetch(server.named_url("/file"), body, unusable));
}

}  // namespace
