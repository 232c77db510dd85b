/*
 * Covers the rules applied before and after a download. normalize_sha256 trims a 64-digit hex
 * digest and lower-cases it, and prepare_download_request trims the address and accepts it by its
 * scheme. update_progress_json reports byte counts, and is_valid_installer judges a file on disk
 * by its size and its first two bytes.
 */
#include <gtest/gtest.h>

#include "installer_bytes.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "updater/download.hpp"

namespace fs = std::filesystem;
using namespace zelk::updater;
using zelk::test::installer_bytes;
using zelk::test::TempDirScope;
using zelk::test::write_file;

TEST(UpdaterDownloadRules, Digest) {
    const std::string lower(64, 'a');
    // Surrounding spaces, including the ideographic space U+3000, are trimmed before the length
    // check, and upper-case hex digits are lowered.
    EXPECT_EQ(normalize_sha256("  " + std::string(64, 'A') + "\u3000"), lower);
    EXPECT_EQ(normalize_sha256("0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789"),
              "0123456789abcdefabcdef0123456789abcdef0123456789abcdef0123456789");
    // Exactly 64 hex digits are required: 63, 65, a non-hex g or nothing at all each give no
    // digest.
    EXPECT_FALSE(normalize_sha256(std::string(63, 'a')));
    EXPECT_FALSE(normalize_sha256(std::string(65, 'a')));
    EXPECT_FALSE(normalize_sha256(std::string(63, 'a') + "g"));
    EXPECT_FALSE(normalize_sha256(""));
}

TEST(UpdaterDownloadRules, RequestChecks) {
    const std::string digest(64, 'b');
    const auto ok = prepare_download_request("  https://h/x.exe\n", "2.1", std::string(" ") + std::string(64, 'B'), 5);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->url, "https://h/x.exe");
    EXPECT_EQ(ok->version, "2.1");
    EXPECT_EQ(ok->sha256, digest);
    EXPECT_EQ(ok->expected_size, 5u);

    // A digest that cannot be used is dropped without a word.
    const auto dropped = prepare_download_request("https://h", "v", std::string(63, 'a'), std::nullopt);
    ASSERT_TRUE(dropped);
    EXPECT_FALSE(dropped->sha256);

    // Plain http is taken only together with a usable digest.
    EXPECT_TRUE(prepare_download_request("http://h/x.exe", "2.1", digest, std::nullopt));
    for (const char* url : {"HTTPS://h", "ftp://h", "", "   ", "https:/h", "\u3000file:///x"})
        EXPECT_EQ(prepare_download_request(url, "2.1", digest, std::nullopt).error(), "安装包地址无效") << url;
    // Without a usable digest (absent, empty or 65 digits), the same http address is refused with
    // the address message, not a digest message.
    for (const std::optional<std::string>& sha : {std::optional<std::string>{}, std::optional<std::string>{""},
                                                  std::optional<std::string>{std::string(65, 'a')}})
        EXPECT_EQ(prepare_download_request("http://h/x.exe", "2.1", sha, std::nullopt).error(), "安装包地址无效");
    EXPECT_TRUE(prepare_download_request("http://", "2.1", digest, std::nullopt));
}

TEST(UpdaterDownloadRules, ProgressJson) {
    EXPECT_EQ(update_progress_json({5, 10}).dump(), R"({"downloaded":5,"total":10})");
    // The largest 64-bit count prints as an exact unsigned integer, and an unknown total prints as
    // null.
    EXPECT_EQ(update_progress_json({UINT64_MAX, std::nullopt}).dump(),
              R"({"downloaded":18446744073709551615,"total":null})");
    EXPECT_EQ(update_progress_json({5, std::nullopt}).dump(), R"({"downloaded":5,"total":null})");
}

TEST(UpdaterDownloadRules, ValidInstaller) {
    TempDirScope tmp;
    const auto p = tmp.root() / "f";
    // The lower bound is 1048576 bytes starting with M then Z. One byte short fails and longer
    // passes, and a missing or swapped header fails at full size.
    const struct {
        std::string content;
        bool valid;
    } cases[] = {
        {installer_bytes(1048576), true},
        {installer_bytes(1048575), false},
        {installer_bytes(1048576 + 7), true},
        {std::string(1048576, 'M'), false},
        {"ZM" + std::string(1048574, 'x'), false},
        {"MZ", false},
        {"", false},
    };
    for (const auto& c : cases) {
        write_file(p, c.content);
        EXPECT_EQ(is_valid_installer(p), c.valid) << c.content.size();
    }
    // A missing path and a folder both simply give false.
    EXPECT_FALSE(is_valid_installer(tmp.root() / "missing"));
    EXPECT_FALSE(is_valid_installer(tmp.root()));  // a folder
}
