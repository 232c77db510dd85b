// Private folders on Windows. The folder is opened as itself (a junction or
// other reparse point is refused, never followed) and checked through that
// handle: owner and access list. Every file operation then opens its name
// relative to the held handle (NtCreateFile with a root folder) and never
// follows a reparse point in it, so neither a swapped folder nor a planted
// link is ever used. The held handle does not share deleting, so the folder
// itself cannot be renamed or removed while it is held.
#include <winternl.h>
#include <aclapi.h>
#include <sddl.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/os/windows/new_file_access.hpp"
#include "platform/os/windows/win_util.hpp"

namespace fs = std::filesystem;

namespace zelk::os {

namespace {

using win::Handle;

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

std::string in_quotes(const fs::path& p) { return "\"" + utf16_to_utf8(p.native()) + "\""; }
std::string in_quotes(const std::string& name) { return "\"" + name + "\""; }

std::string status_text(NTSTATUS status) { return win::error_text(RtlNtStatusToDosError(status)); }

// One component: no separator, no drive or stream (":"), not "." or "..".
bool is_plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos;
}

std::unexpected<std::string> bad_name(const std::string& name) {
    return std::unexpected("not a plain file name: " + in_quotes(name));
}

// Opens `name` inside the folder `dir`; `options` are NtCreateFile's.
std::expected<Handle, NTSTATUS> open_in(HANDLE dir, const std::string& name, ACCESS_MASK access, ULONG share,
                                        ULONG disposition, ULONG options) {
    std::wstring wide = utf8_to_utf16(name);
    UNICODE_STRING text;
    text.Buffer = wide.data();
    text.Length = USHORT(wide.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, dir, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    const NTSTATUS status = NtCreateFile(&h, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                                         share, disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (!NT_SUCCESS(status)) return std::unexpected(status);
    return Handle(h);
}

// Opens an existing entry as itself, a reparse point included.
constexpr ULONG kAsItself = FILE_OPEN_REPARSE_POINT | FILE_NON_DIRECTORY_FILE;
// An open file may still be read, and removed or renamed by this process
// (as on Linux); nobody else writes to it meanwhile.
constexpr ULONG kFileShare = FILE_SHARE_READ | FILE_SHARE_DELETE;

Result<FilePtr> as_file(Handle h, int flags, const char* mode) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h.get()), flags | _O_BINARY);
    if (fd < 0) return std::unexpected(win::error_text(ERROR_TOO_MANY_OPEN_FILES));
    h.release();  // the descriptor owns it now
    std::FILE* f = _fdopen(fd, mode);
    if (!f) {
        _close(fd);
        return std::unexpected(win::error_text(ERROR_NOT_ENOUGH_MEMORY));
    }
    return FilePtr(f);
}

// ---- who may change the folder --------------------------------------------------------

struct TokenSids {
    std::vector<std::uint8_t> user;   // the current user
    std::vector<std::uint8_t> owner;  // the default owner of new objects (Administrators when elevated)
};

std::vector<std::uint8_t> token_sid(HANDLE token, TOKEN_INFORMATION_CLASS what) {
    DWORD size = 0;
    GetTokenInformation(token, what, nullptr, 0, &size);
    std::vector<std::uint8_t> buffer(size);
    if (size == 0 || !GetTokenInformation(token, what, buffer.data(), size, &size)) return {};
    PSID sid = what == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                 : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
    std::vector<std::uint8_t> out(GetLengthSid(sid));
    if (!CopySid(DWORD(out.size()), out.data(), sid)) return {};
    return out;
}

Result<TokenSids> current_sids() {
    HANDLE raw = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw) &&
        !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
        return std::unexpected(win::last_error_text());
    Handle token(raw);
    TokenSids sids{token_sid(token.get(), TokenUser), token_sid(token.get(), TokenOwner)};
    if (sids.user.empty()) return std::unexpected(win::last_error_text());
    if (sids.owner.empty()) sids.owner = sids.user;
    return sids;
}

bool sid_is(PSID sid, const std::vector<std::uint8_t>& other) {
    return !other.empty() && EqualSid(sid, const_cast<std::uint8_t*>(other.data()));
}

bool sid_is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

// The system's own principals, which can change any folder anyway, and the
// current user (or the owner it gives new objects).
bool trusted(PSID sid, const TokenSids& me) {
    if (sid_is(sid, me.user) || sid_is(sid, me.owner)) return true;
    if (sid_is_well_known(sid, WinLocalSystemSid) || sid_is_well_known(sid, WinBuiltinAdministratorsSid) ||
        sid_is_well_known(sid, WinCreatorOwnerSid) || sid_is_well_known(sid, WinCreatorOwnerRightsSid))
        return true;
    // NT SERVICE\TrustedInstaller, which owns the system's files.
    PSID installer = nullptr;
    if (!ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &installer))
        return false;
    const bool same = EqualSid(sid, installer) != FALSE;
    LocalFree(installer);
    return same;
}

// Rights that let a principal put, remove or rename entries in a folder, or
// change who may.
constexpr ACCESS_MASK kChangeRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                      WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

bool is_deny_entry(BYTE type) {
    return type == ACCESS_DENIED_ACE_TYPE || type == ACCESS_DENIED_OBJECT_ACE_TYPE ||
           type == ACCESS_DENIED_CALLBACK_ACE_TYPE || type == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE;
}

}  // namespace

Status win::check_folder_security(PSID owner, const ACL* dacl, const std::string& what) {
    const auto me = current_sids();
    if (!me) return std::unexpected(me.error());
    // A folder made while elevated belongs to Administrators (the token's
    // default owner then), a group the access check trusts anyway.
    if (!owner || !(sid_is(owner, me->user) || sid_is(owner, me->owner) ||
                    sid_is_well_known(owner, WinBuiltinAdministratorsSid)))
        return std::unexpected(what + " belongs to another user");
    // No list at all lets everyone do everything.
    if (!dacl) return std::unexpected(what + " can be changed by other users");
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* raw = nullptr;
        if (!GetAce(const_cast<ACL*>(dacl), i, &raw)) return std::unexpected(what + ": " + last_error_text());
        const auto* header = static_cast<const ACE_HEADER*>(raw);
        if (header->AceFlags & INHERIT_ONLY_ACE) continue;  // applies to what is made inside, not to the folder
        if (is_deny_entry(header->AceType)) continue;        // takes rights away only
        // A plain allow entry, or one with a condition, which can only narrow
        // it: both are read as the plain entry. An entry of any other kind
        // (object or compound entries, or a kind this check does not know)
        // cannot be judged, so the folder is not trusted.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE)
            return std::unexpected(what + " has an access entry that cannot be checked");
        const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
        if (!(ace->Mask & kChangeRights)) continue;
        if (!trusted(const_cast<DWORD*>(&ace->SidStart), *me))
            return std::unexpected(what + " can be changed by other users");
    }
    return {};
}

namespace {

Status check_security(HANDLE dir, const fs::path& path) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc = GetSecurityInfo(dir, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     &owner, nullptr, &dacl, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return std::unexpected(in_quotes(path) + ": " + win::error_text(rc));
    struct Free {
        PSECURITY_DESCRIPTOR sd;
        ~Free() { LocalFree(sd); }
    } free_sd{sd};
    return win::check_folder_security(owner, dacl, in_quotes(path));
}

}  // namespace

std::wstring win::private_folder_sddl(std::wstring_view user_sid) {
    const std::wstring sid(user_sid);
    return L"O:" + sid + L"D:P(A;OICI;FA;;;" + sid + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
}

namespace {

// The security descriptor of a folder this process makes: owned by the
// current user even when elevated (whose new objects would otherwise belong
// to Administrators), with full access, to the folder and everything made
// in it, for the user, SYSTEM and Administrators (as the system's own
// temporary folders have, so an installer elevated with another
// administrator's credentials can read its own file), and nothing taken
// from the parent.
class UserOnlySecurity {
public:
    UserOnlySecurity() {
        const auto me = current_sids();
        if (!me) return;
        LPWSTR sid_text = nullptr;
        if (!ConvertSidToStringSidW(const_cast<std::uint8_t*>(me->user.data()), &sid_text)) return;
        const std::wstring form = win::private_folder_sddl(sid_text);
        LocalFree(sid_text);
        ConvertStringSecurityDescriptorToSecurityDescriptorW(form.c_str(), SDDL_REVISION_1, &sd_, nullptr);
    }
    ~UserOnlySecurity() {
        if (sd_) LocalFree(sd_);
    }
    UserOnlySecurity(const UserOnlySecurity&) = delete;
    UserOnlySecurity& operator=(const UserOnlySecurity&) = delete;
    SECURITY_ATTRIBUTES* attributes() {
        if (!sd_) return nullptr;
        sa_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), sd_, FALSE};
        return &sa_;
    }

private:
    PSECURITY_DESCRIPTOR sd_ = nullptr;
    SECURITY_ATTRIBUTES sa_{};
};

// Makes each missing folder on the way, the new ones for the user only.
Status make_folders(const fs::path& path) {
    UserOnlySecurity security;
    SECURITY_ATTRIBUTES* attributes = security.attributes();
    if (!attributes) return std::unexpected(in_quotes(path) + ": " + win::last_error_text());
    fs::path prefix;
    for (const auto& part : path) {
        prefix /= part;
        if (!prefix.has_relative_path()) continue;  // the drive or share itself
        if (CreateDirectoryW(win::long_path(prefix).c_str(), attributes)) continue;
        const DWORD error = GetLastError();
        if (error == ERROR_ALREADY_EXISTS) continue;
        // A folder that exists may still refuse creation (a share's root).
        const DWORD existing = GetFileAttributesW(win::long_path(prefix).c_str());
        if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_DIRECTORY)) continue;
        return std::unexpected(in_quotes(prefix) + ": " + win::error_text(error));
    }
    return {};
}

}  // namespace

Result<PrivateDir> PrivateDir::open(const fs::path& path, bool create) {
    if (!path.is_absolute()) return std::unexpected("not an absolute path: " + in_quotes(path));
    if (create) {
        if (auto made = make_folders(path); !made) return std::unexpected(made.error());
    }
    Handle dir(CreateFileW(win::long_path(path).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!dir) return std::unexpected(in_quotes(path) + ": " + win::last_error_text());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(dir.get(), &info))
        return std::unexpected(in_quotes(path) + ": " + win::last_error_text());
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return std::unexpected(in_quotes(path) + " is not a folder (or is a link)");
    if (auto checked = check_security(dir.get(), path); !checked) return std::unexpected(checked.error());
    return PrivateDir(reinterpret_cast<std::intptr_t>(dir.release()), path);
}

PrivateDir::PrivateDir(PrivateDir&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
    other.handle_ = -1;
}

PrivateDir& PrivateDir::operator=(PrivateDir&& other) noexcept {
    if (this != &other) {
        if (handle_ != -1) CloseHandle(as_handle(handle_));
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        other.handle_ = -1;
    }
    return *this;
}

PrivateDir::~PrivateDir() {
    if (handle_ != -1) CloseHandle(as_handle(handle_));
}

// The path of the folder that is held, from its handle: no name is looked up again.
Result<fs::path> PrivateDir::canonical() const { return win::final_path(as_handle(handle_)); }

Result<NewFile> PrivateDir::create_new(const std::string& name) const {
    if (!is_plain_name(name)) return bad_name(name);
    // Creation fails on any entry of that name, a link included, and never follows one.
    auto file = open_in(as_handle(handle_), name, GENERIC_WRITE, kFileShare, FILE_CREATE,
                        FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT);
    if (!file) return std::unexpected(status_text(file.error()));
    return NewFileAccess::make(file->release());
}

Result<FilePtr> PrivateDir::open_read(const std::string& name) const {
    if (!is_plain_name(name)) return bad_name(name);
    auto file = open_in(as_handle(handle_), name, GENERIC_READ, kFileShare, FILE_OPEN, kAsItself);
    if (!file) return std::unexpected(status_text(file.error()));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file->get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
        GetFileType(file->get()) != FILE_TYPE_DISK)
        return std::unexpected(in_quotes(name) + " is not a regular file");
    return as_file(std::move(*file), _O_RDONLY, "rb");
}

Status PrivateDir::remove(const std::string& name) const {
    if (!is_plain_name(name)) return bad_name(name);
    auto entry = open_in(as_handle(handle_), name, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         FILE_OPEN, kAsItself);
    if (!entry) return std::unexpected(status_text(entry.error()));
    FILE_DISPOSITION_INFORMATION disposition{TRUE};
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        NtSetInformationFile(entry->get(), &io, &disposition, sizeof disposition, FileDispositionInformation);
    if (!NT_SUCCESS(status)) return std::unexpected(status_text(status));
    return {};
}

Status PrivateDir::rename(const std::string& from, const std::string& to) const {
    if (!is_plain_name(from)) return bad_name(from);
    if (!is_plain_name(to)) return bad_name(to);
    auto entry = open_in(as_handle(handle_), from, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         FILE_OPEN, kAsItself);
    if (!entry) return std::unexpected(status_text(entry.error()));
    // The new name is relative to the held folder too.
    const std::wstring target = utf8_to_utf16(to);
    const std::size_t name_bytes = target.size() * sizeof(wchar_t);
    std::vector<std::uint8_t> buffer(offsetof(FILE_RENAME_INFORMATION, FileName) + name_bytes + sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = as_handle(handle_);
    info->FileNameLength = ULONG(name_bytes);
    std::memcpy(info->FileName, target.data(), name_bytes);
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = NtSetInformationFile(entry->get(), &io, info, ULONG(buffer.size()), FileRenameInformation);
    if (!NT_SUCCESS(status)) return std::unexpected(status_text(status));
    return {};
}

}  // namespace zelk::os
