// Files against the real system: canonical paths, exclusive creation,
// claims, long paths and the texts of failing writes.
#include <gtest/gtest.h>

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <span>

#include "common/errno_text.hpp"
#include "common/text.hpp"
#include "platform/os/os.hpp"
#include "platform/os/windows/win_util.hpp"

#include "os_test_support.hpp"
#include "win_test_support.hpp"

namespace zelk::os {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using test::registry_string;
using test::ScratchDir;

TEST(WindowsFiles, OneCanonicalPathForManySpellings) {
    ScratchDir dir;
    fs::create_directories(dir.path() / "Sub Folder");
    const fs::path file = dir.path() / "Sub Folder" / "File.txt";
    test::write_file(file, "x");
    const auto expected = canonical_path(file);
    ASSERT_TRUE(expected) << expected.error();
    EXPECT_FALSE(expected->native().starts_with(L"\\\\?\\"));

    std::wstring upper = file.native();
    for (auto& c : upper) c = wchar_t(towupper(c));
    std::wstring slashes = file.native();
    for (auto& c : slashes)
        if (c == L'\\') c = L'/';
    const std::vector<fs::path> spellings = {file,
                                             fs::path(upper),
                                             fs::path(slashes),
                                             dir.path() / "Sub Folder" / "." / "File.txt",
                                             dir.path() / "Sub Folder" / ".." / "Sub Folder" / "File.txt",
                                             fs::path(L"\\\\?\\" + file.native())};
    for (const auto& spelling : spellings) {
        const auto got = canonical_path(spelling);
        ASSERT_TRUE(got) << path_to_utf8(spelling) << ": " << got.error();
        EXPECT_EQ(*got, *expected) << path_to_utf8(spelling);
    }
    EXPECT_FALSE(canonical_path(dir.path() / "missing.txt"));
    const auto folder = canonical_path(dir.path() / "sub folder");
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, expected->parent_path());
}

TEST(WindowsFiles, ExclusiveCreationAndNoReplaceMoves) {
    ScratchDir dir;
    const fs::path a = dir.path() / "a.txt", b = dir.path() / "b.txt";
    auto file = create_new_file(a);
    ASSERT_TRUE(file) << file.error().message;
    const std::string data = "hello";
    ASSERT_TRUE(file->write_all(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())));
    ASSERT_TRUE(file->close());
    auto again = create_new_file(a);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().exists);

    test::write_file(b, "keep");
    auto moved = rename_no_replace(a, b);
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().exists);
    EXPECT_EQ(test::read_file(b), "keep");
    ASSERT_TRUE(rename_no_replace(a, dir.path() / "c.txt"));
    EXPECT_EQ(test::read_file(dir.path() / "c.txt"), "hello");

    // Synced writes and atomic replacement.
    ASSERT_TRUE(write_file_synced(dir.path() / "d.tmp", "new"));
    ASSERT_TRUE(replace_file(dir.path() / "d.tmp", b));
    EXPECT_EQ(test::read_file(b), "new");
    EXPECT_FALSE(fs::exists(dir.path() / "d.tmp"));

    // Wide names through the C run-time.
    const fs::path wide = dir.path() / L"\u6c49\u5b57.bin";
    std::FILE* f = open_file(wide, "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("z", f);
    std::fclose(f);
    EXPECT_EQ(test::read_file(wide), "z");
}

// A running writer's claim keeps every other writer out, even once its file
// is closed, and does not stop it moving the file; a leftover is taken over.
TEST(WindowsFiles, ClaimedFilesHaveOneWriter) {
    ScratchDir dir;
    const fs::path partial = dir.path() / "doc.pdf.zcdownload";
    auto first = claim_file(partial);
    ASSERT_TRUE(first) << first.error().message;
    const std::string data = "first";
    ASSERT_TRUE(first->file.write_all(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())));
    auto second = claim_file(partial);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().exists) << second.error().message;
    ASSERT_TRUE(first->file.close());
    EXPECT_FALSE(claim_file(partial)) << "the claim outlives the closed file";
    EXPECT_EQ(test::read_file(partial), "first");
    ASSERT_TRUE(rename_no_replace(partial, dir.path() / "doc.pdf")) << "the writer moves its file while it holds it";
    first->claim.release();
    EXPECT_EQ(test::read_file(dir.path() / "doc.pdf"), "first");

    // A leftover nobody holds is taken over, emptied; a folder never is.
    test::write_file(partial, "leftover");
    auto taken = claim_file(partial);
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_EQ(fs::file_size(partial), 0u);
    (void)taken->file.close();
    taken->claim.release();
    fs::create_directory(dir.path() / "dir.zcdownload");
    auto folder = claim_file(dir.path() / "dir.zcdownload");
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().exists);
}

std::span<const std::uint8_t> bytes(const std::string& text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// A redirected Downloads folder deep in the tree and a 180-character name:
// more than MAX_PATH, and every file call of the layer still works.
TEST(WindowsFiles, PathsLongerThanMaxPath) {
    ScratchDir dir;
    fs::path folder = dir.path();
    for (int i = 0; i < 3; ++i) {
        folder /= std::wstring(60, wchar_t(L'a' + i));
        ASSERT_TRUE(CreateDirectoryW(win::long_path(folder).c_str(), nullptr)) << win::last_error_text();
    }
    // ASCII, so that the host's file system under Wine (255 bytes a name)
    // keeps the names apart.
    const std::wstring name(180, L'n');
    const fs::path partial = folder / (name + L".pdf.zcdownload"), final_name = folder / (name + L".pdf");
    ASSERT_GT(final_name.native().size(), std::size_t(MAX_PATH));

    auto claimed = claim_file(partial);
    ASSERT_TRUE(claimed) << claimed.error().message;
    ASSERT_TRUE(claimed->file.write_all(bytes("long")));
    ASSERT_TRUE(claimed->file.close());
    ASSERT_TRUE(rename_no_replace(partial, final_name));
    claimed->claim.release();
    EXPECT_TRUE(mark_downloaded_from(final_name, "https://files.example/long.pdf"));
    // Wine 8 answers the final-path query of a path this long with "more
    // data" whatever the buffer; Windows gives the path.
    const auto canonical = canonical_path(final_name);
    const bool wine_limit = !canonical && canonical.error().ends_with("(os error 234)");
    if (!wine_limit) {
        ASSERT_TRUE(canonical) << canonical.error();
        EXPECT_EQ(canonical->filename(), final_name.filename());
    }
    std::FILE* f = open_file(final_name, "rb");
    ASSERT_NE(f, nullptr);
    char buffer[8] = {};
    EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, f), 4u);
    std::fclose(f);

    EXPECT_FALSE(create_new_file(final_name)) << "still exclusive";
    ASSERT_TRUE(write_file_synced(folder / (name + L".tmp"), "new"));
    ASSERT_TRUE(replace_file(folder / (name + L".tmp"), final_name));
    auto created = create_new_file(folder / (name + L".txt"));
    ASSERT_TRUE(created) << created.error().message;
    ASSERT_TRUE(created->close());

    auto held = PrivateDir::open(folder / "ZelkChatUpdate", true);
    ASSERT_TRUE(held) << held.error();
    EXPECT_TRUE(held->create_new("ZelkChat-2.1-setup.exe"));
}

// A file saved from a chat gets the Internet zone in its ":Zone.Identifier"
// stream. Wine's file system keeps no named streams: there the mark must
// still succeed, and leave nothing beside the file.
TEST(WindowsFiles, DownloadedFilesAreMarked) {
    ScratchDir dir;
    const fs::path file = dir.path() / L"\u62a5\u544a (1).pdf";
    test::write_file(file, "body");
    ASSERT_TRUE(mark_downloaded_from(file, "https://li:pw@files.example/r.pdf"));
    const auto stream = test::zone_identifier_of(file);
    if (stream) {
        EXPECT_EQ(*stream, "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=https://files.example/r.pdf\r\n");
    }
    // Marking again replaces the mark.
    ASSERT_TRUE(mark_downloaded_from(file, "https://files.example/s.pdf"));
    if (stream) {
        EXPECT_EQ(test::zone_identifier_of(file), zone_identifier_text("https://files.example/s.pdf"));
    }
    EXPECT_EQ(test::read_file(file), "body");

    const fs::path gone = dir.path() / "gone.pdf";
    EXPECT_FALSE(mark_downloaded_from(gone, "https://files.example/")) << "a missing file is not made by its mark";
    EXPECT_FALSE(mark_downloaded_from(dir.path(), "https://files.example/")) << "a folder is not marked";
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(dir.path())) entries.push_back(e.path());
    EXPECT_EQ(entries, std::vector<fs::path>{file});
}

// Failure texts: errno values from the errno table, Windows codes from the
// system, all UTF-8.
TEST(WindowsFiles, FailingWritesSayWhatHappened) {
    EXPECT_EQ(errno_text(ENOSPC), "No space left on device");
    EXPECT_EQ(errno_text(EACCES), "Permission denied");
    EXPECT_EQ(error_code_text(std::make_error_code(std::errc::no_space_on_device)), "No space left on device");
    const std::string disk_full = error_code_text(std::error_code(ERROR_DISK_FULL, std::system_category()));
    EXPECT_EQ(disk_full, windows_error_text(ERROR_DISK_FULL));
    EXPECT_FALSE(disk_full.empty());
    EXPECT_EQ(disk_full.find("paper"), std::string::npos) << disk_full;

    // Writes that fail: into a folder, below a folder that is missing, and
    // over a read-only file (which a process with the rights to ignore the
    // attribute, such as Wine run as root, writes all the same).
    ScratchDir dir;
    fs::create_directory(dir.path() / "folder");
    const fs::path locked = dir.path() / L"\u53ea\u8bfb.txt";
    test::write_file(locked, "kept");
    ASSERT_TRUE(SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_READONLY));
    const bool read_only_holds =
        win::Handle(CreateFileW(locked.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr)).get() == nullptr;
    const struct {
        fs::path target;
        DWORD code;
        int err;
    } cases[] = {
        {dir.path() / "folder", ERROR_ACCESS_DENIED, EACCES},
        {dir.path() / L"\u6ca1\u6709" / "x.txt", ERROR_PATH_NOT_FOUND, ENOENT},
        {locked, ERROR_ACCESS_DENIED, EACCES},
    };
    for (const auto& c : cases) {
        if (c.target == locked && !read_only_holds) continue;
        const auto synced = write_file_synced(c.target, "lost");
        ASSERT_FALSE(synced) << path_to_utf8(c.target);
        EXPECT_EQ(synced.error(), win::error_text(c.code));
        EXPECT_TRUE(is_valid_utf8(synced.error())) << synced.error();
        EXPECT_FALSE(synced.error().starts_with("error (")) << "the system has a text for it";
        // Through the C run-time: errno, read in the errno table.
        errno = 0;
        std::FILE* f = open_file(c.target, "wb");
        const int err = errno;
        EXPECT_EQ(f, nullptr);
        if (f) std::fclose(f);
        EXPECT_EQ(err, c.err) << path_to_utf8(c.target);
        EXPECT_EQ(errno_text(err), std::generic_category().message(c.err));
    }
    EXPECT_EQ(errno_text(ENOENT), "No such file or directory");
    SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(test::read_file(locked), "kept");
}

}  // namespace
}  // namespace zelk::os
