// The reveal checks, the link checks and the progress payload.
#include <cstdlib>
#include <gtest/gtest.h>

#include <fstream>

#include "downloads/download.hpp"
#include "lib/links.hpp"
#include "support/temp_dir.hpp"
#include "common/result.hpp"

namespace {

namespace fs = std::filesystem;
using zelk::Result;
using zelk::Status;

class DownloadsReveal : public ::testing::Test {
protected:
    // Builds a Downloads folder holding a file, a subfolder with its own file, a file outside it,
    // and a link to the folder.
    void SetUp() override {
        root_ = tmp_.path;
        fs::create_directories(root_ / "Downloads" / "sub");
        std::ofstream(root_ / "Downloads" / "file name.txt") << "x";
        std::ofstream(root_ / "Downloads" / "sub" / "inner.txt") << "x";
        std::ofstream(root_ / "elsewhere.txt") << "x";
        fs::create_directory_symlink(root_ / "Downloads", root_ / "link-to-downloads");
    }

    Status reveal(const std::string& path, Result<fs::path> folder = {}) {
        // A default Result holds an empty path, which stands for the real Downloads folder; an
        // error is passed on as given.
        if (folder && folder->empty()) folder = root_ / "Downloads";
        return zelk::downloads::desktop_reveal_download(
            path, [&] { return folder; },
            [&](const fs::path& p) -> Status {
                // Every path handed to the revealer is recorded, so tests can check what was shown
                // and that refused paths never got this far.
                shown_.push_back(p.string());
                if (revealer_error_) return std::unexpected(*revealer_error_);
                return {};
            });
    }
    zelk::test::TempDir tmp_{"zelk-reveal"};
    fs::path root_;
    std::vector<std::string> shown_;
    std::optional<std::string> revealer_error_;
};

TEST_F(DownloadsReveal, ShowsAFileDirectlyInDownloadsAsGiven) {
    const std::string path = (root_ / "Downloads" / "file name.txt").string();
    EXPECT_TRUE(reveal(path));
    // Through a link to the folder: the canonical folders agree; the path is passed on unchanged.
    const std::string via_link = (root_ / "link-to-downloads" / "file name.txt").string();
    EXPECT_TRUE(reveal(via_link));
    EXPECT_EQ(shown_, (std::vector<std::string>{path, via_link}));
}

TEST_F(DownloadsReveal, RefusesAnythingNotDirectlyInDownloads) {
    // A nested file, a file elsewhere, a bare name, a missing file, the folder itself written with
    // a trailing slash or "." and an empty string are all refused.
    const std::string refused[] = {
        (root_ / "Downloads" / "sub" / "inner.txt").string(),
        (root_ / "elsewhere.txt").string(),
        "file name.txt",
        (root_ / "Downloads" / "deleted.txt").string(),
        (root_ / "Downloads").string() + "/",
        (root_ / "Downloads" / ".").string(),
        "",
    };
    for (const auto& path : refused) {
        auto r = reveal(path);
        ASSERT_FALSE(r) << path;
        // All of these give the same message, whatever the reason.
        EXPECT_EQ(r.error(), "文件已不在下载文件夹里") << path;
    }
    EXPECT_TRUE(shown_.empty());
}

TEST_F(DownloadsReveal, FolderAndFileManagerFailures) {
    auto none = reveal((root_ / "Downloads" / "file name.txt").string(), std::unexpected(std::string("no home")));
    ASSERT_FALSE(none);
    // The lookup's own text is replaced by a fixed message.
    EXPECT_EQ(none.error(), "找不到系统的下载文件夹");

    revealer_error_ = "No such file or directory";
    auto failed = reveal((root_ / "Downloads" / "file name.txt").string());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "No such file or directory");  // the system's text alone
}

// Inside the link, control characters and blanks reach the opener
// percent-encoded; everything else, escapes already in the link included,
// stays as it is.
TEST(LinksOpenExternalUrl, EncodesControlsAndBlanksInsideTheLink) {
    // Non-ASCII white space is encoded by its UTF-8 bytes, so U+00A0 becomes %C2%A0. Existing %XX
    // escapes are left alone, so nothing is encoded twice.
    const std::pair<std::string, std::string> cases[] = {
        {"https://a.example/x y?q=1 2#f g", "https://a.example/x%20y?q=1%202#f%20g"},
        {"https://a.example/\t\r\n/\x7f", "https://a.example/%09%0D%0A/%7F"},
        {std::string("https://a.example/\0x", 20), "https://a.example/%00x"},
        {"https://a.example/\u0085a\u00a0b\u3000c\u2028d", "https://a.example/%C2%85a%C2%A0b%E3%80%80c%E2%80%A8d"},
        {"https://a.example/%20already?x=%41", "https://a.example/%20already?x=%41"},
        {"https://例え.jp/路径?名=值", "https://例え.jp/路径?名=值"},
    };
    for (const auto& [input, expected] : cases) {
        std::vector<std::string> calls;
        auto r = zelk::host::open_external_url(input, [&](const std::string& link) -> zelk::Status {
            calls.push_back(link);
            return {};
        });
        ASSERT_TRUE(r) << input;
        EXPECT_EQ(calls, std::vector<std::string>{expected}) << input;
    }
}

TEST(LinksOpenExternalUrl, AcceptsOnlyExactHttpAndHttpsPrefixes) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"https://example.com/a?b=c", "https://example.com/a?b=c"},
        {"http://example.com", "http://example.com"},
        {"  \u3000https://example.com/x \n", "https://example.com/x"},
        {"http://", "http://"},
        {"https://a.example/; rm -rf ~ `x` $(y) \"q\"", "https://a.example/;%20rm%20-rf%20~%20`x`%20$(y)%20\"q\""},
        {"HTTPS://example.com", std::nullopt},
        {"Http://example.com", std::nullopt},
        {"ftp://example.com", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"https:/example.com", std::nullopt},
        {"x https://example.com", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [input, opened] : cases) {
        std::vector<std::string> calls;
        auto r = zelk::host::open_external_url(input, [&](const std::string& link) -> zelk::Status {
            calls.push_back(link);
            return {};
        });
        if (opened) {
            EXPECT_TRUE(r) << input;
            EXPECT_EQ(calls, std::vector<std::string>{*opened}) << input;
        } else {
            ASSERT_FALSE(r) << input;
            EXPECT_EQ(r.error(), "only http/https URLs can be opened");
            EXPECT_TRUE(calls.empty()) << input;
        }
    }
}

TEST(LinksOpenExternalUrl, StartFailureIsTheSystemTextAlone) {
    // When the opener fails, its text is returned with nothing added.
    auto r = zelk::host::open_external_url("https://example.com", [](const std::string&) -> zelk::Status {
        return std::unexpected(std::string("No such file or directory"));
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory");
}

TEST(DownloadsProgress, PayloadAndTotal) {
    EXPECT_EQ(zelk::downloads::file_download_progress("c1-f2-3", 10, 20).dump(),
              R"({"id":"c1-f2-3","downloaded":10,"total":20})");
    EXPECT_EQ(zelk::downloads::file_download_progress("x", 0, std::nullopt).dump(),
              R"({"id":"x","downloaded":0,"total":null})");
    // The largest 64-bit count is kept without loss, and a missing total becomes null.
    const auto payload = zelk::downloads::file_download_progress("x", 18446744073709551615ull, std::nullopt);
    EXPECT_EQ(payload["downloaded"].get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_TRUE(payload["total"].is_null());
}

}  // namespace
