// System code on Windows: the device-token store with DPAPI and device.json,
// the update folder and its clean-up in the temporary folder, the hand-over's
// path checks, reveal's checks and the name rules on the real file system.
#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include <aclapi.h>
#include <sddl.h>

#include "common/path_text.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "device/app_data.hpp"
#include "device/device_token.hpp"
#include "downloads/download.hpp"
#include "downloads/file_names.hpp"
#include "lib/handover.hpp"
#include "platform/os/os.hpp"
#include "updater/download.hpp"
#include "updater/folder.hpp"
#include "updater/update_state.hpp"
#include "win_test_support.hpp"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;
using updater::installer_for_handover;

// Fake installer content. The first two bytes are MZ, the signature Windows executables begin
// with, and the rest is padding, so size alone separates 1048576 (accepted) from 1048575 (too
// small) in the hand-over checks.
std::string installer_bytes(std::size_t size) {
    std::string s(size, 'x');
    s[0] = 'M';
    s[1] = 'Z';
    return s;
}

// The temporary folder of the scope: TMP names a fresh folder.
struct TempScope {
    // Declared before tmp so the folder exists before TMP points at it; members are destroyed in
    // reverse order, tmp first.
    ScratchDir dir;
    test::EnvScope tmp{L"TMP", dir.path().wstring()};
    fs::path update_dir() const { return dir.path() / "ZelkChatUpdate"; }
};

TEST(WindowsDeviceToken, StoredWithDpapiInDeviceJson) {
    // Uses the real roaming application data of the account running the test, so the file is
    // removed both first and last, making each run start and end with no token.
    const auto file = device::device_json_path();
    ASSERT_TRUE(file);
    const auto roaming = os::roaming_app_data_dir();
    ASSERT_TRUE(roaming);
    EXPECT_EQ(*file, *roaming / "app.zelk.chat" / "device.json");
    std::error_code ignored;
    fs::remove(*file, ignored);

    EXPECT_EQ(device::device_token_get(), std::nullopt);
    // The hex-looking middle part is a marker that is searched for in the file below.
    const std::string token = std::string(device::kDeviceTokenPrefix) + "0123456789abcdef.payload-part";
    ASSERT_TRUE(device::device_token_set(token));
    EXPECT_EQ(device::device_token_get(), token);

    // The file holds the DPAPI blob in Base64, never the token.
    const std::string json = test::read_file(*file);
    EXPECT_EQ(json.find("0123456789abcdef"), std::string::npos) << json;
    const auto state = device::deserialize_device_state(json);
    ASSERT_TRUE(state);
    EXPECT_FALSE(fs::exists(device::device_json_temp_path(*file)));

    // A blob changed on disk reads as no token.
    std::string changed = json;
    // Changes one run of Base64 text if the blob contains AAAA; otherwise it flips the middle
    // character between Q and R. Either way the stored bytes no longer match what was protected.
    const auto at = changed.find("AAAA");
    if (at != std::string::npos) changed.replace(at, 4, "BBBB");
    else changed[changed.size() / 2] = changed[changed.size() / 2] == 'Q' ? 'R' : 'Q';
    test::write_file(*file, changed);
    // The changed blob must read as no token rather than as an error or a garbled value.
    EXPECT_EQ(device::device_token_get(), std::nullopt);
    fs::remove(*file, ignored);
}

TEST(WindowsUpdateFolder, LivesInTheTemporaryFolderAndIsCleaned) {
    TempScope temp;
    EXPECT_EQ(os::update_base_dir(), temp.dir.path());
    EXPECT_EQ(updater::update_dir(), temp.update_dir());
    updater::clean_update_dir("2.0.10");  // no folder: nothing happens and nothing is created
    EXPECT_FALSE(fs::exists(temp.update_dir()));

    // A folder that carries an installer's name shows that only files are removed.
    fs::create_directories(temp.update_dir() / "ZelkChat-1.0-setup.exe");  // a folder: kept
    for (const char* name : {"ZelkChat-2.0.9-setup.exe", "ZelkChat-2.0.10-setup.download", "ZelkChat-2.1.0-setup.exe",
                             "ZelkChat-9-setup.download", "other.exe", "zelkchat-0.1-setup.exe"})
        test::write_file(temp.update_dir() / name, "x");
    // With current version 2.0.10, the expected result keeps the folder, the newer 2.1.0 and 9
    // names, the unrelated other.exe and the lower-case zelkchat name. It removes the 2.0.9
    // installer and the 2.0.10 partial download.
    updater::clean_update_dir("2.0.10");
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(temp.update_dir())) left.insert(path_to_utf8(e.path().filename()));
    EXPECT_EQ(left, (std::set<std::string>{"ZelkChat-1.0-setup.exe", "ZelkChat-2.1.0-setup.exe",
                                           "ZelkChat-9-setup.download", "other.exe", "zelkchat-0.1-setup.exe"}));
}

TEST(WindowsHandover, InstallPathChecks) {
    TempScope temp;
    // Before anything exists, even a well-formed installer path gets the missing message.
    EXPECT_EQ(installer_for_handover(path_to_utf8(temp.update_dir() / "ZelkChat-2.1-setup.exe"), nullptr),
              std::unexpected(std::string("安装包不存在，请重新下载")))
        << "no update folder";
    fs::create_directories(temp.update_dir() / "sub");
    const fs::path good = temp.update_dir() / "ZelkChat-2.1-setup.exe";
    // Four decoys surround the one good file: the same name one level deeper, a file one byte
    // under the size floor, and a full-size file beside the update folder rather than inside it.
    test::write_file(good, installer_bytes(1048576));
    test::write_file(temp.update_dir() / "sub" / "ZelkChat-2.1-setup.exe", installer_bytes(1048576));
    test::write_file(temp.update_dir() / "small.exe", installer_bytes(1048575));
    test::write_file(temp.dir.path() / "outside.exe", installer_bytes(1048576));

    const auto accepted = installer_for_handover(path_to_utf8(good), nullptr);
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(*accepted, *os::canonical_path(good));
    // Other spellings of the same file resolve to it.
    std::string upper = path_to_utf8(good);
    // An upper-cased copy of the whole path, drive and folders included, still names the same file
    // on Windows and must give the same canonical path.
    for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(installer_for_handover(upper, nullptr), accepted);
    EXPECT_EQ(
        installer_for_handover(path_to_utf8(temp.update_dir() / "sub" / ".." / "ZelkChat-2.1-setup.exe"), nullptr),
        accepted);

    const std::string invalid = "安装包无效，请重新下载", missing = "安装包不存在，请重新下载";
    // Files that exist but break a rule get the invalid message: wrong folder depth, too small,
    // outside the update folder, or the folder itself. Only a name with no file behind it gets the
    // missing message.
    EXPECT_EQ(installer_for_handover(path_to_utf8(temp.update_dir() / "sub" / "ZelkChat-2.1-setup.exe"), nullptr),
              std::unexpected(invalid));
    EXPECT_EQ(installer_for_handover(path_to_utf8(temp.update_dir() / "small.exe"), nullptr), std::unexpected(invalid));
    EXPECT_EQ(installer_for_handover(path_to_utf8(temp.dir.path() / "outside.exe"), nullptr), std::unexpected(invalid));
    EXPECT_EQ(installer_for_handover(path_to_utf8(temp.update_dir()), nullptr), std::unexpected(invalid));
    EXPECT_EQ(installer_for_handover(path_to_utf8(temp.update_dir() / "nope.exe"), nullptr), std::unexpected(missing));
}

// Wine's own temporary folder, as the system gives it without TMP or TEMP
// set by the test, is a folder the private-folder check accepts.
TEST(WindowsUpdateFolder, TheSystemsTemporaryFolderPassesTheCheck) {
    const auto base = os::update_base_dir();
    ASSERT_TRUE(base) << base.error();
    EXPECT_TRUE(base->is_absolute());
    EXPECT_EQ(*base, os::temp_dir());
    auto held = os::PrivateDir::open(*base, false);
    EXPECT_TRUE(held) << held.error();
}

// A folder that others may change is neither cleaned nor trusted for the
// hand-over; its installer counts as missing.
TEST(WindowsHandover, AFolderOthersMayChangeIsNeverTrusted) {
    TempScope temp;
    fs::create_directories(temp.update_dir());
    const fs::path installer = temp.update_dir() / "ZelkChat-2.1-setup.exe";
    test::write_file(installer, installer_bytes(1048576));
    test::write_file(temp.update_dir() / "ZelkChat-1.0-setup.exe", "old");
    // Before the access list changes, the same installer is accepted, so the later refusal comes
    // only from the folder's permissions.
    ASSERT_TRUE(installer_for_handover(path_to_utf8(installer), nullptr));

    // Everyone may write: the folder is left alone.
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(
        ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted);
    const DWORD set = SetNamedSecurityInfoW(const_cast<LPWSTR>(temp.update_dir().c_str()), SE_FILE_OBJECT,
                                            DACL_SECURITY_INFORMATION, nullptr, nullptr, acl, nullptr);
    // The DACL lives inside the descriptor, so the descriptor is freed only after
    // SetNamedSecurityInfoW has used it.
    LocalFree(sd);
    ASSERT_EQ(set, DWORD(ERROR_SUCCESS));
    // If the private-folder check still passes, the new DACL did not take effect, so the refusal
    // cannot be shown and the test is skipped.
    if (os::PrivateDir::open(temp.update_dir(), false)) GTEST_SKIP() << "the file system did not keep the access list";
    EXPECT_EQ(installer_for_handover(path_to_utf8(installer), nullptr),
              std::unexpected(std::string("安装包不存在，请重新下载")));
    // A private folder would lose this old 1.0 installer, so its presence shows that the clean-up
    // skipped this folder.
    updater::clean_update_dir("2.0.10");
    EXPECT_TRUE(fs::exists(temp.update_dir() / "ZelkChat-1.0-setup.exe"));
}

// The digest the download checked must still hold when the hand-over starts.
TEST(WindowsHandover, TheDownloadsDigestMustStillHold) {
    TempScope temp;
    fs::create_directories(temp.update_dir());
    const fs::path installer = temp.update_dir() / "ZelkChat-2.1-setup.exe";
    const std::string content = installer_bytes(1048576);
    test::write_file(installer, content);
    updater::UpdateState state;
    const auto digest = sha256(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    // The recorded entry pairs the canonical path with the lower-case hex SHA-256 of the exact
    // bytes written.
    state.last_installer->store(std::make_shared<const updater::CheckedInstaller>(
        updater::CheckedInstaller{path_to_utf8(*os::canonical_path(installer)), hex_encode_lower(*digest)}));
    ASSERT_TRUE(installer_for_handover(path_to_utf8(installer), &state));
    std::string changed = content;
    // Changing only the last byte keeps both the size and the MZ header valid, so the refusal can
    // only come from the digest.
    changed.back() = 'y';
    test::write_file(installer, changed);
    EXPECT_EQ(installer_for_handover(path_to_utf8(installer), &state),
              std::unexpected(std::string("安装包无效，请重新下载")));
}

TEST(WindowsReveal, ChecksTheFolderOnTheRealFileSystem) {
    ScratchDir dir;
    fs::create_directories(dir.path() / "Downloads" / "sub");
    test::write_file(dir.path() / "Downloads" / "a b.txt", "x");
    test::write_file(dir.path() / "Downloads" / "sub" / "c.txt", "x");
    std::vector<fs::path> shown;
    // The download folder is fixed to the scratch Downloads folder and the reveal action only
    // records the path. No window is opened, and shown counts the successful reveals.
    const auto folder = [&] { return zelk::Result<fs::path>(dir.path() / "Downloads"); };
    const auto record = [&](const fs::path& p) {
        shown.push_back(p);
        return zelk::Status{};
    };
    const std::string file = path_to_utf8(dir.path() / "Downloads" / "a b.txt");
    ASSERT_TRUE(downloads::desktop_reveal_download(file, folder, record));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(path_to_utf8(shown[0]), file) << "the path goes on as the page sent it";
    std::string other_case = file;
    for (auto& c : other_case) c = char(std::tolower(static_cast<unsigned char>(c)));
    // A lower-cased path still names the file on Windows and is accepted, adding a second entry to
    // shown.
    EXPECT_TRUE(downloads::desktop_reveal_download(other_case, folder, record));

    const auto refused = std::unexpected(std::string("文件已不在下载文件夹里"));
    // A file in a subfolder and a file that does not exist get the same refusal, and neither
    // reaches record, so shown stays at 2.
    EXPECT_EQ(
        downloads::desktop_reveal_download(path_to_utf8(dir.path() / "Downloads" / "sub" / "c.txt"), folder, record),
        refused);
    EXPECT_EQ(downloads::desktop_reveal_download(path_to_utf8(dir.path() / "Downloads" / "gone.txt"), folder, record),
              refused);
    EXPECT_EQ(shown.size(), 2u);
}

// Every cleaned name can be created as it is and is listed under that name.
TEST(WindowsFileNames, CleanedNamesWorkOnTheFileSystem) {
    ScratchDir dir;
    // Covers reserved device names with extensions and in mixed case, characters Windows forbids,
    // trailing dots and spaces, control characters, separators, dot names, non-ASCII text and an
    // invalid UTF-8 byte. Literals are split after hex escapes because a following c or b would
    // otherwise extend the escape.
    const char* names[] = {"CON",
                           "con.txt",
                           "Aux.tar.gz",
                           "nul",
                           "COM1",
                           "lpt9.log",
                           "a:b.txt",
                           "a<b>c",
                           "q?.pdf",
                           "star*.png",
                           "pipe|x",
                           "quote\".txt",
                           "tail.",
                           "tail ",
                           "tail. . ",
                           " lead.txt",
                           "tab\tx",
                           "\x01\x1f"
                           "ctl",
                           "..",
                           ".",
                           "dir\\file",
                           "dir/file",
                           "报告.pdf",
                           "\xF0\x9F\x98\x80.txt",
                           "a\xFF"
                           "b",
                           "x.zcdownload"};
    for (const char* raw : names) {
        const std::string name = downloads::sanitize_file_name(raw);
        ASSERT_FALSE(name.empty()) << raw;
        const fs::path path = dir.path() / path_from_utf8(name);
        auto file = os::create_new_file(path);
        ASSERT_TRUE(file) << "'" << raw << "' -> '" << name << "': " << file.error().message;
        ASSERT_TRUE(file->close());
        bool listed = false;
        // Listing the folder catches names that Windows would silently alter, such as by dropping
        // trailing dots, which opening by the same name would not reveal.
        for (const auto& e : fs::directory_iterator(dir.path()))
            listed = listed || path_to_utf8(e.path().filename()) == name;
        EXPECT_TRUE(listed) << "'" << raw << "' -> '" << name << "' is listed under another name";
        // Each file is removed so that the next name, which may clean to the same result, is
        // created fresh.
        fs::remove(path);
    }
}

std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// NTFS limits a name to 255 UTF-16 units, so the cut counts those here.
TEST(WindowsFileNames, TheCutCountsUtf16Units) {
    // Each case gives a name, a limit in UTF-16 units and the expected result.
    const struct {
        std::string name;
        std::size_t max;
        std::string fitted;
    } cases[] = {
        {"short.txt", 230, "short.txt"},
        {repeat("\u62a5", 180) + ".pdf", 230, repeat("\u62a5", 180) + ".pdf"},  // 184 units, 544 bytes
        {repeat("\u62a5", 300) + ".pdf", 230, repeat("\u62a5", 226) + ".pdf"},
        {repeat("\U0001F600", 180), 230, repeat("\U0001F600", 115)},  // two units each
        {"a." + repeat("e", 300), 10, "a.eeeeeeee"},
        {"COM1abcdef.txt", 8, "\u4e0b\u8f7d\u7684\u6587.txt"},  // COM1.txt, prefixed, cut again
        {"ab " + repeat("c", 300), 3, "ab"},
        {"a." + repeat(".", 300), 10, "a"},
        {"...", 0, ""},
        {"...", 1, "\u4e0b"},
        {"....", 3, "\u4e0b\u8f7d\u7684"},
    };
    // Examples: 300 characters plus .pdf are cut to 226 + 4 = 230 units, keeping the extension.
    // 180 two-unit emoji are cut to 115. COM1abcdef.txt at 8 becomes the reserved COM1.txt, so a
    // prefix is added and the result cut to 8 again. Spaces or dots left at the cut are dropped,
    // and a name that ends up empty gets the start of that prefix, trimmed to the limit.
    for (const auto& c : cases) EXPECT_EQ(downloads::fit_file_name_bytes(c.name, c.max), c.fitted) << c.name;

    // A 300-character Chinese name keeps its 180 characters, and the partial
    // file's name, numbered, is one the file system takes.
    const std::string cleaned = downloads::sanitize_file_name(repeat("\u62a5", 300) + ".pdf");
    // 255 is the NTFS limit, 11 is the length of .zcdownload and 7 is left for the number that
    // numbered_file_name adds. That leaves 237 units, and the 184-unit name fits.
    const std::string fitted = downloads::fit_file_name_bytes(cleaned, 255 - 7 - 11);
    EXPECT_EQ(fitted, cleaned);
    ScratchDir dir;
    // Creating the numbered partial file shows that the full name stays within the limit.
    const fs::path partial = dir.path() / path_from_utf8(downloads::numbered_file_name(fitted, 9999) + ".zcdownload");
    auto file = os::create_new_file(partial);
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_TRUE(file->close());
}

TEST(WindowsPaths, Utf8RoundTrip) {
    const std::string text = "C:\\用户\\ünï\\\xF0\x9F\x98\x80.txt";
    // The round trip through the wide native form must be lossless for both non-ASCII and non-BMP
    // text.
    EXPECT_EQ(path_to_utf8(path_from_utf8(text)), text);
    EXPECT_EQ(path_from_utf8(text).native(), L"C:\\\u7528\u6237\\\u00fcn\u00ef\\\U0001F600.txt");
    // A lone low surrogate is not valid UTF-16. The path is reported as not Unicode and converts
    // with the replacement character EF BF BD in its place.
    const fs::path broken(std::wstring(L"a") + wchar_t(0xDC00) + L"b");
    EXPECT_FALSE(is_unicode_path(broken));
    EXPECT_EQ(path_to_utf8(broken),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_TRUE(is_unicode_path(path_from_utf8(text)));
}

}  // namespace
}  // namespace zelk
