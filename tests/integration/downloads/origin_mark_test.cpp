// A saved file's mark of origin on Linux: the extended attribute
// user.xdg.origin.url, set on the file a chat download saved.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cerrno>
#include <fstream>
#include <optional>

#include "downloads/download.hpp"
#include "platform/os/os.hpp"
#include "support/temp_dir.hpp"
#include "test_http_server.hpp"

namespace {

namespace fs = std::filesystem;
using zelk::test::HttpRequest;
using zelk::test::HttpResponse;
using zelk::test::TestHttpServer;

constexpr const char* kAttribute = "user.xdg.origin.url";

// The attribute's value; nothing when the file has none.
std::optional<std::string> origin_of(const fs::path& file) {
    char value[4096];
    const ssize_t n = ::getxattr(file.c_str(), kAttribute, value, sizeof value);
    if (n < 0) return std::nullopt;
    return std::string(value, static_cast<std::size_t>(n));
}

class OriginMarkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // tmpfs before Linux 6.6, among others, keeps no user attributes.
        const fs::path probe = tmp_.path / "probe";
        std::ofstream(probe) << "x";
        if (::setxattr(probe.c_str(), "user.zelk.probe", "1", 1, 0) != 0 && errno == ENOTSUP)
            GTEST_SKIP() << "the temporary folder's file system keeps no user extended attributes";
        fs::remove(probe);
    }
    zelk::test::TempDir tmp_{"zelk-mark"};
};

TEST_F(OriginMarkTest, TheMarkIsTheAddressWithoutCredentials) {
    const fs::path file = tmp_.path / "a.pdf";
    std::ofstream(file) << "body";
    ASSERT_TRUE(zelk::os::mark_downloaded_from(file, "https://files.example/a.pdf"));
    EXPECT_EQ(origin_of(file), "https://files.example/a.pdf");
    // Marking again replaces the mark.
    ASSERT_TRUE(zelk::os::mark_downloaded_from(file, "https://me:secret@files.example/b c.pdf"));
    EXPECT_EQ(origin_of(file), "https://files.example/b%20c.pdf");

    EXPECT_FALSE(zelk::os::mark_downloaded_from(tmp_.path / "gone.pdf", "https://files.example/"))
        << "a missing file is a failure, not a file system without marks";
    EXPECT_FALSE(fs::exists(tmp_.path / "gone.pdf"));
}

TEST_F(OriginMarkTest, ADownloadedFileCarriesItsAddress) {
    TestHttpServer server([](const HttpRequest&) { return HttpResponse::text(200, "report"); });
    const std::string url = server.url("/files/report.pdf");
    std::string with_credentials = url;
    with_credentials.insert(url.find("://") + 3, "li:pa55@");
    const fs::path folder = tmp_.path / "Downloads";
    zelk::downloads::DownloadJob job{"conv-file-1", with_credentials, "report.pdf",
                                     [&] { return zelk::Result<fs::path>(folder); }};
    auto saved = zelk::downloads::download_file_worker(job, {});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(origin_of(*saved), url);
}

}  // namespace
