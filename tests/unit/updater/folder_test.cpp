/*
 * Tests the update folder's naming and clean-up. sanitize_version makes a version safe for the
 * installer and partial-download file names, and update_dir picks a per-user cache folder from the
 * environment. clean_update_dir deletes installer files whose version is not newer than the
 * running one. The clean-up tests rely on the temporary scope making update_dir() resolve to
 * tmp.update_dir().
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "support/env_override.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "updater/folder.hpp"

namespace fs = std::filesystem;
using namespace zelk::updater;
using zelk::test::EnvOverride;
using zelk::test::TempDirScope;
using zelk::test::write_file;

TEST(UpdaterFolder, SanitizedNames) {
    // Letters, digits, dots and hyphens stay, while +, a space or a slash become _. This way
    // "../2.1" keeps no path separator and stays a single file name.
    const struct {
        const char* version;
        const char* installer;
        const char* partial;
    } cases[] = {
        {"2.1.0", "ZelkChat-2.1.0-setup.exe", "ZelkChat-2.1.0-setup.download"},
        {"2.1.0-beta.1", "ZelkChat-2.1.0-beta.1-setup.exe", "ZelkChat-2.1.0-beta.1-setup.download"},
        {"2.1.0+build", "ZelkChat-2.1.0_build-setup.exe", "ZelkChat-2.1.0_build-setup.download"},
        {" 2.1", "ZelkChat-_2.1-setup.exe", "ZelkChat-_2.1-setup.download"},
        {"../2.1", "ZelkChat-.._2.1-setup.exe", "ZelkChat-.._2.1-setup.download"},
        {"", "ZelkChat--setup.exe", "ZelkChat--setup.download"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(installer_file_name(c.version), c.installer);
        EXPECT_EQ(partial_installer_file_name(c.version), c.partial);
    }
    // one low line per character, whatever its length in bytes
    EXPECT_EQ(sanitize_version("版本\U0001F600/\\:_"), "_______");
    // The literal is split so the hex escape ends at ff instead of taking the b into it. The
    // invalid byte then becomes a single _.
    EXPECT_EQ(sanitize_version("a\xff"
                               "b"),
              "a_b");
}

TEST(UpdaterFolder, FolderIsPerUserAndNeverInTheSharedTemporaryFolder) {
    TempDirScope tmp;
    const fs::path cache = tmp.root() / "cache";
    EnvOverride cache_home("XDG_CACHE_HOME", cache);
    EXPECT_EQ(update_dir(), cache / "ZelkChatUpdate");
    cache_home.set("relative/cache");  // not absolute: ignored
    // With the relative value ignored, the folder falls back to .cache under HOME.
    EnvOverride home("HOME", tmp.root());
    EXPECT_EQ(update_dir(), tmp.root() / ".cache" / "ZelkChatUpdate");
}

TEST(UpdaterFolder, CleanUpDeletesOnlyInstallersThatAreNotNewer) {
    TempDirScope tmp;
    fs::create_directories(tmp.update_dir());
    // Each of these has the exact prefix and suffix and a version not newer than 2.0.10: the same
    // version, an older one, a pre-release of it, a partial .download file, and v2.0 with its
    // leading v dropped.
    const std::set<std::string> deleted = {
        "ZelkChat-2.0.10-setup.exe",   "ZelkChat-2.0.9-setup.exe", "ZelkChat-2.0.10-beta-setup.exe",
        "ZelkChat-1.0-setup.download", "ZelkChat-v2.0-setup.exe",
    };
    // These stay because their version is newer, empty or not a version, their prefix or suffix
    // differs in case or form, or they are unrelated files.
    const std::set<std::string> kept = {
        "ZelkChat-2.1.0-setup.exe",
        "ZelkChat-2.0.10.1-setup.download",
        "ZelkChat--setup.exe",
        "ZelkChat-next-setup.exe",
        "ZelkChat-2.1.0_build-setup.exe",
        "zelkchat-1.0-setup.exe",
        "ZelkChat-1.0-SETUP.EXE",
        "ZelkChat-1.0-setup.msi",
        "ZelkChat-1.0.exe",
        "ZelkChat-setup.exe",
        "notes.txt",
    };
    for (const auto& n : deleted) write_file(tmp.update_dir() / n, "x");
    for (const auto& n : kept) write_file(tmp.update_dir() / n, "x");
    // A folder with an installer's name stays, and so does what it holds.
    fs::create_directories(tmp.update_dir() / "ZelkChat-1.0-setup.exe");
    write_file(tmp.update_dir() / "ZelkChat-1.0-setup.exe" / "ZelkChat-1.0-setup.exe", "x");

    clean_update_dir("2.0.10");

    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp.update_dir())) left.insert(e.path().filename().string());
    std::set<std::string> expected = kept;
    // The installer-named folder is expected to remain beside the kept files.
    expected.insert("ZelkChat-1.0-setup.exe");
    EXPECT_EQ(left, expected);
    EXPECT_TRUE(fs::exists(tmp.update_dir() / "ZelkChat-1.0-setup.exe" / "ZelkChat-1.0-setup.exe"));
}

// Another user's folder, or a link in the folder's place, is never cleaned.
TEST(UpdaterFolder, CleanUpLeavesAFolderThatIsNotPrivateAlone) {
    TempDirScope tmp;
    const fs::path elsewhere = tmp.root() / "elsewhere";
    fs::create_directories(elsewhere);
    write_file(elsewhere / "ZelkChat-1.0-setup.exe", "x");
    // The update folder is replaced by a link to another folder, and the file behind the link must
    // survive the clean-up.
    fs::create_directory_symlink(elsewhere, tmp.update_dir());
    clean_update_dir("2.0.10");
    EXPECT_TRUE(fs::exists(elsewhere / "ZelkChat-1.0-setup.exe"));

    // fs::remove deletes only the link, not the folder it points to, so a real folder can be made
    // in its place.
    fs::remove(tmp.update_dir());
    fs::create_directories(tmp.update_dir());
    write_file(tmp.update_dir() / "ZelkChat-1.0-setup.exe", "x");
    // Write access for others is enough for the folder to count as not private.
    fs::permissions(tmp.update_dir(), fs::perms::others_write, fs::perm_options::add);
    clean_update_dir("2.0.10");
    EXPECT_TRUE(fs::exists(tmp.update_dir() / "ZelkChat-1.0-setup.exe"));
}

TEST(UpdaterFolder, CleanUpWithoutAFolderCreatesNothing) {
    TempDirScope tmp;
    // With no folder present, cleaning must not create one.
    clean_update_dir("2.0.10");
    EXPECT_FALSE(fs::exists(tmp.update_dir()));

    fs::create_directories(tmp.update_dir());
    clean_update_dir("2.0.10");
    EXPECT_TRUE(fs::is_directory(tmp.update_dir()));  // an empty folder stays
}
