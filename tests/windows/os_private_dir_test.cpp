// Private folders against the real system: files inside the held folder,
// owners and access lists, junctions.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>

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

// ---- private folders -------------------------------------------------------------------------

std::string read_all(std::FILE* f) {
    std::string out;
    char buffer[256];
    // fread returns 0 at end of file or on error, which ends the loop.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
    return out;
}

// Short-circuiting skips write_all when creation failed and close when writing failed; any of the
// three failing gives false.
bool write_text(Result<NewFile> file, std::string_view text) {
    return file && file->write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) &&
           file->close();
}

// The SIDs that the folder's access list allows anything.
std::vector<std::string> allowed_sids(const fs::path& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::vector<std::string> out;
    // The "(unreadable)" entry matches no SID, so a failed query fails the checks that look
    // through the list.
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &sd) != ERROR_SUCCESS)
        return {"(unreadable)"};
    // A null list yields no entries; only allow entries are collected, deny and other kinds are
    // skipped.
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        LPWSTR text = nullptr;
        // SidStart is where the SID begins inside an allow entry.
        if (ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &text)) {
            out.push_back(utf16_to_utf8(text));
            LocalFree(text);
        }
    }
    // dacl points into sd, so sd is freed only after the loop is done with it.
    LocalFree(sd);
    return out;
}

// The folder's owner as SID text.
std::string owner_sid(const fs::path& path) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // owner points into sd as well, hence the same order of freeing.
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                              nullptr, &sd) != ERROR_SUCCESS)
        return "(unreadable)";
    std::string out;
    LPWSTR text = nullptr;
    if (owner && ConvertSidToStringSidW(owner, &text)) {
        out = utf16_to_utf8(text);
        LocalFree(text);
    }
    LocalFree(sd);
    return out;
}

std::string current_user_sid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    char buffer[256];
    DWORD size = sizeof buffer;
    std::string out;
    LPWSTR text = nullptr;
    // The TOKEN_USER structure and its SID are written into buffer; if the query or conversion
    // fails, the result stays empty.
    if (GetTokenInformation(token, TokenUser, buffer, size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
        out = utf16_to_utf8(text);
        LocalFree(text);
    }
    CloseHandle(token);
    return out;
}

TEST(WindowsPrivateDir, FilesLiveInsideTheHeldFolder) {
    ScratchDir dir;
    const fs::path path = dir.path() / "base" / "ZelkChatUpdate";
    // create=false, so a missing folder is an error rather than made.
    EXPECT_FALSE(PrivateDir::open(path, false)) << "a missing folder is not made without being asked";
    // A relative path is refused even when creation is asked for.
    EXPECT_FALSE(PrivateDir::open(fs::path("relative") / "ZelkChatUpdate", true));
    {
        auto held = PrivateDir::open(path, true);
        ASSERT_TRUE(held) << held.error();
        EXPECT_EQ(held->canonical(), canonical_path(path));
        // The new folder lets the current user in, beside the system account
        // and Administrators, and no other user or group; the user owns it.
        const auto sids = allowed_sids(path);
        EXPECT_NE(std::find(sids.begin(), sids.end(), current_user_sid()), sids.end());
        for (const auto& sid : sids)
            EXPECT_TRUE(sid == current_user_sid() || sid == "S-1-5-18" || sid == "S-1-5-32-544") << sid;
        EXPECT_EQ(owner_sid(path), current_user_sid());

        ASSERT_TRUE(write_text(held->create_new("one.exe"), "first"));
        EXPECT_FALSE(held->create_new("one.exe")) << "never over an existing file";
        {
            auto read = held->open_read("one.exe");
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(read_all(read->get()), "first");
        }
        test::write_file(path / "two.exe", "second");
        // Unlike rename_no_replace, this rename replaces an existing target.
        ASSERT_TRUE(held->rename("one.exe", "two.exe"));
        EXPECT_EQ(test::read_file(path / "two.exe"), "first") << "the rename replaces";
        EXPECT_FALSE(fs::exists(path / "one.exe"));
        {
            // Removing a file that is open for reading works, as on Linux.
            auto read = held->open_read("two.exe");
            ASSERT_TRUE(read);
            ASSERT_TRUE(held->remove("two.exe"));
        }
        EXPECT_FALSE(fs::exists(path / "two.exe"));
        // The file is already gone, so a second removal fails.
        EXPECT_FALSE(held->remove("two.exe"));

        fs::create_directory(path / "sub");
        EXPECT_FALSE(held->remove("sub"));
        EXPECT_FALSE(held->open_read("sub"));
        EXPECT_FALSE(held->rename("sub", "other"));
        EXPECT_TRUE(fs::is_directory(path / "sub"));
        // Empty and dot names, separators, a stream suffix, a drive-relative name and a climb to
        // the parent: each method refuses every one of them.
        for (const char* name : {"", ".", "..", "a\\b", "a/b", "x.exe:stream", "C:x.exe", "..\\escape.exe"}) {
            EXPECT_FALSE(held->create_new(name)) << name;
            EXPECT_FALSE(held->open_read(name)) << name;
            EXPECT_FALSE(held->remove(name)) << name;
        }
        // Nothing may have been written one level above the held folder.
        EXPECT_FALSE(fs::exists(dir.path() / "base" / "escape.exe"));

        // While held, the folder cannot be moved away or replaced.
        EXPECT_FALSE(MoveFileW(path.c_str(), (dir.path() / "moved").c_str()));
        EXPECT_TRUE(fs::is_directory(path));
    }
    // Leaving the scope destroys held, after which the move succeeds.
    EXPECT_TRUE(MoveFileW(path.c_str(), (dir.path() / "moved").c_str())) << "let go at the end of its life";
}

// A folder whose list lets others add or remove entries is never used.
TEST(WindowsPrivateDir, AFolderOthersMayChangeIsRefused) {
    ScratchDir dir;
    const fs::path path = dir.path() / "ZelkChatUpdate";
    ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
    // Created with the list the scratch folder passes down; that must be accepted.
    ASSERT_TRUE(PrivateDir::open(path, false)) << "a folder made as usual in the temporary folder";

    PSID everyone = nullptr;
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
    EXPLICIT_ACCESSW grant{};
    // Everyone gets full access, which includes adding and removing entries.
    grant.grfAccessPermissions = FILE_ALL_ACCESS;
    grant.grfAccessMode = GRANT_ACCESS;
    grant.grfInheritance = NO_INHERITANCE;
    grant.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    grant.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    grant.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
    PACL acl = nullptr;
    // With a null old list, the new list is built from the one grant.
    ASSERT_EQ(SetEntriesInAclW(1, &grant, nullptr, &acl), DWORD(ERROR_SUCCESS));
    const DWORD set = SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, acl, nullptr);
    // Freed before the assertion so a failed set does not skip the frees.
    LocalFree(acl);
    FreeSid(everyone);
    ASSERT_EQ(set, DWORD(ERROR_SUCCESS));
    const auto sids = allowed_sids(path);
    // The text form of the SID built above; if it is missing, the file system dropped the grant
    // and the refusal cannot be shown.
    if (std::find(sids.begin(), sids.end(), "S-1-1-0") == sids.end())
        GTEST_SKIP() << "the file system did not keep the access list";
    auto opened = PrivateDir::open(path, false);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find("can be changed by other users"), std::string::npos) << opened.error();
    // With create=true an existing folder is still checked, not rewritten.
    EXPECT_FALSE(PrivateDir::open(path, true)) << "an existing folder is not repaired";
}

// Makes `link` a junction to the folder `target`; false where the system cannot.
bool make_junction(const fs::path& link, const fs::path& target) {
    if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
    win::Handle h(CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) return false;
    const std::wstring substitute = L"\\??\\" + target.native();
    const std::wstring print = target.native();
    // Both names are stored with their terminating nulls; e.g. target "C:\t" gives an 8-character
    // substitute and a 4-character print name, so names = (9 + 5) * 2 = 28 bytes.
    const std::size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
    // The mount-point form of the reparse data.
    std::vector<std::uint8_t> buffer(8 + 8 + names);
    auto put16 = [&](std::size_t at, std::size_t v) {
        buffer[at] = std::uint8_t(v);
        buffer[at + 1] = std::uint8_t(v >> 8);
    };
    const std::uint32_t tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buffer.data(), &tag, 4);
    // Data length excludes the 8-byte header: 36 in the example.
    put16(4, 8 + names);
    put16(8, 0);
    put16(10, substitute.size() * sizeof(wchar_t));
    // The print name starts after the substitute and its null: offset 18 in the example, with
    // lengths 16 and 8 that leave the nulls out.
    put16(12, (substitute.size() + 1) * sizeof(wchar_t));
    put16(14, print.size() * sizeof(wchar_t));
    std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
    std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
                (print.size() + 1) * sizeof(wchar_t));
    DWORD returned = 0;
    const bool made = DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, buffer.data(), DWORD(buffer.size()), nullptr, 0,
                                      &returned, nullptr);
    // The handle is closed first so that RemoveDirectoryW can delete the folder when setting the
    // reparse data failed.
    h.reset();
    if (!made) RemoveDirectoryW(link.c_str());
    return made;
}

TEST(WindowsPrivateDir, JunctionsAndLinksAreNeverFollowed) {
    ScratchDir dir;
    const fs::path real = dir.path() / "elsewhere";
    fs::create_directory(real);
    test::write_file(real / "ZelkChat-2.1-setup.exe", "not ours");
    const fs::path link = dir.path() / "ZelkChatUpdate";
    if (!make_junction(link, real)) GTEST_SKIP() << "this system cannot make a junction: " << win::last_error_text();
    ASSERT_TRUE(GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
    // Whether or not creation is asked for, a junction at the path is refused rather than
    // followed.
    for (const bool create : {false, true}) {
        auto opened = PrivateDir::open(link, create);
        ASSERT_FALSE(opened) << "create=" << create;
        EXPECT_NE(opened.error().find("is not a folder (or is a link)"), std::string::npos) << opened.error();
    }

    // A link planted inside a held folder is neither read nor written through.
    fs::create_directory(dir.path() / "held");
    auto held = PrivateDir::open(dir.path() / "held", false);
    ASSERT_TRUE(held) << held.error();
    // The junction sits inside a folder that passed the checks; reading and creating through it
    // must both fail.
    ASSERT_TRUE(make_junction(dir.path() / "held" / "inner", real));
    EXPECT_FALSE(held->open_read("inner"));
    EXPECT_FALSE(held->create_new("inner"));
    // The file behind the junction is left as it was.
    EXPECT_EQ(test::read_file(real / "ZelkChat-2.1-setup.exe"), "not ours");
}

// SIDs for the access-list cases.
struct Sid {
    std::vector<std::uint8_t> bytes;
    explicit Sid(const wchar_t* text) {
        PSID sid = nullptr;
        // bytes stays empty if the text is not a valid SID; the test checks this for the user's
        // own SID.
        if (ConvertStringSidToSidW(text, &sid)) {
            bytes.assign(static_cast<std::uint8_t*>(sid), static_cast<std::uint8_t*>(sid) + GetLengthSid(sid));
            LocalFree(sid);
        }
    }
    PSID get() { return bytes.data(); }
};

// One access entry in its raw form: the header, the mask, then the SID
// (where the allow, deny and callback kinds keep it).
std::vector<std::uint8_t> ace(BYTE type, BYTE flags, ACCESS_MASK mask, Sid& sid) {
    // An entry is the 8 bytes of header and mask followed by the SID; e.g. a SID with one
    // sub-authority is 12 bytes, so the entry is 20 bytes, the size written at offset 2.
    std::vector<std::uint8_t> out(8 + sid.bytes.size());
    out[0] = type;
    out[1] = flags;
    const WORD size = WORD(out.size());
    std::memcpy(out.data() + 2, &size, 2);
    std::memcpy(out.data() + 4, &mask, 4);
    std::memcpy(out.data() + 8, sid.bytes.data(), sid.bytes.size());
    return out;
}

// The check of who may change a folder, on access lists built here: kinds
// of entries Wine's file system does not keep are judged all the same.
TEST(WindowsPrivateDir, AccessListCases) {
    // other is a SID different from the user, the system account, Administrators and everyone.
    Sid me(utf8_to_utf16(current_user_sid()).c_str()), everyone(L"S-1-1-0"), system(L"S-1-5-18"),
        admins(L"S-1-5-32-544"), other(L"S-1-5-21-1-2-3-1001");
    ASSERT_FALSE(me.bytes.empty());
    // kWrite is a right that changes the folder's contents; kRead is not.
    constexpr ACCESS_MASK kWrite = FILE_ADD_FILE, kRead = FILE_GENERIC_READ;
    const struct {
        const char* name;
        Sid* owner;
        std::vector<std::vector<std::uint8_t>> entries;
        const char* refusal;  // nullptr: accepted
    } cases[] = {
        {"user, system and administrators",
         &me,
         {ace(ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, me), ace(ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, system),
          ace(ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, admins)},
         nullptr},
        {"made while elevated: owned by Administrators", &admins,
         {ace(ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, me)}, nullptr},
        {"owned by another user", &other, {ace(ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, me)}, "belongs to another user"},
        {"everyone may read", &me, {ace(ACCESS_ALLOWED_ACE_TYPE, 0, kRead, everyone)}, nullptr},
        {"everyone may add files", &me, {ace(ACCESS_ALLOWED_ACE_TYPE, 0, kWrite, everyone)},
         "can be changed by other users"},
        {"for what is made inside only", &me,
         {ace(ACCESS_ALLOWED_ACE_TYPE, INHERIT_ONLY_ACE | OBJECT_INHERIT_ACE, kWrite, everyone)}, nullptr},
        {"a deny entry", &me, {ace(ACCESS_DENIED_ACE_TYPE, 0, kWrite, everyone)}, nullptr},
        {"a conditional entry that grants others writing", &me,
         {ace(ACCESS_ALLOWED_CALLBACK_ACE_TYPE, 0, kWrite, other)}, "can be changed by other users"},
        {"a conditional entry for the user", &me, {ace(ACCESS_ALLOWED_CALLBACK_ACE_TYPE, 0, kWrite, me)}, nullptr},
        {"an object entry", &me, {ace(ACCESS_ALLOWED_OBJECT_ACE_TYPE, 0, kRead, everyone)},
         "has an access entry that cannot be checked"},
        {"a compound entry", &me, {ace(ACCESS_ALLOWED_COMPOUND_ACE_TYPE, 0, kRead, everyone)},
         "has an access entry that cannot be checked"},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> storage(1024);
        auto* acl = reinterpret_cast<ACL*>(storage.data());
        // ACL_REVISION_DS is the revision that admits object entries; MAXDWORD as the index
        // appends each entry at the end.
        ASSERT_TRUE(InitializeAcl(acl, DWORD(storage.size()), ACL_REVISION_DS)) << c.name;
        for (auto entry : c.entries)
            ASSERT_TRUE(AddAce(acl, ACL_REVISION_DS, MAXDWORD, entry.data(), DWORD(entry.size())))
                << c.name << ": " << win::last_error_text();
        // The owner and list are passed in directly, so no file is involved; the label is put
        // before the refusal text, hence the expected "\"folder\" " plus the reason.
        const auto checked = win::check_folder_security(c.owner->get(), acl, "\"folder\"");
        if (!c.refusal) {
            EXPECT_TRUE(checked) << c.name << ": " << checked.error();
        } else {
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error(), std::string("\"folder\" ") + c.refusal) << c.name;
        }
    }
    // A null list grants everyone every access, so it is judged as changeable by others.
    const auto no_list = win::check_folder_security(me.get(), nullptr, "\"folder\"");
    ASSERT_FALSE(no_list);
    EXPECT_EQ(no_list.error(), "\"folder\" can be changed by other users");
}

TEST(WindowsPrivateDir, NewFoldersAreOwnedByTheUser) {
    // The text names the given SID as owner, protects the list from inheritance (D:P) and gives
    // full access to the user, the system account and Administrators, each passed down to files
    // and subfolders (OICI).
    EXPECT_EQ(win::private_folder_sddl(L"S-1-5-21-1-2-3-1001"),
              L"O:S-1-5-21-1-2-3-1001D:P(A;OICI;FA;;;S-1-5-21-1-2-3-1001)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
}

}  // namespace
}  // namespace zelk::os
