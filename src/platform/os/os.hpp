// OS services that the host's logic needs. One header; linux/ and windows/
// hold the implementations. Every program is started with an argument vector,
// never through a shell. All functions may be called from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace zelk::os {

// ---- known folders ---------------------------------------------------------------

// The per-user roaming application-data folder (not joined with anything).
Result<std::filesystem::path> roaming_app_data_dir();
// The user's Downloads folder.
Result<std::filesystem::path> downloads_dir();
// The temporary folder.
std::filesystem::path temp_dir();
// The per-user folder that holds the update folder. Windows: the temporary
// folder (GetTempPath2W, else GetTempPathW), which is per user there; fails
// rather than fall back to a shared folder. Linux: $XDG_CACHE_HOME when it
// is absolute, else ~/.cache; /tmp is shared by every user, so it is never
// used for this.
Result<std::filesystem::path> update_base_dir();

// ---- private folders ------------------------------------------------------------------

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// A folder that only the current user can change, held open: every
// operation below works relative to the folder that was checked, so a folder
// swapped afterwards is never reached, and none of them follows a link in
// the last component of a name. Names are single components (no separator).
// Move-only; any thread, but one object is used by one thread at a time.
//
// Windows: the folder handle opened as itself (FILE_FLAG_OPEN_REPARSE_POINT |
// FILE_FLAG_BACKUP_SEMANTICS; a reparse point is refused) and without
// sharing deletion, so the folder cannot be moved while held; owner = the
// current user, the default owner its token gives new objects, or
// Administrators (the owner of what an elevated process made), and no
// right to add, remove or re-permit entries for any principal but the user
// and the system's own (SYSTEM, Administrators, TrustedInstaller); a new
// folder is owned by the current user, with a DACL for the user, SYSTEM and
// Administrators only. Names are UTF-8 and opened
// relative to the held handle with FILE_OPEN_REPARSE_POINT (created with
// FILE_CREATE), then turned into FILE* with _open_osfhandle/_fdopen.
class NewFile;

class PrivateDir {
public:
    // Opens the folder at `path` and checks it without following links: it
    // must be a folder (not a link to one), owned by the current user and
    // writable by no one else. With `create`, a missing folder is made first
    // (missing parents too), with access for the user only (0700). A folder
    // that fails a check is never used: the error says why.
    static Result<PrivateDir> open(const std::filesystem::path& path, bool create);

    PrivateDir(PrivateDir&& other) noexcept;
    PrivateDir& operator=(PrivateDir&& other) noexcept;
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;
    ~PrivateDir();

    // The path it was opened by.
    const std::filesystem::path& path() const { return path_; }
    // The canonical path of the folder that is held open.
    Result<std::filesystem::path> canonical() const;

    // Creates the file `name` for writing; fails when anything already has
    // that name (a link included). Access for the user only.
    Result<NewFile> create_new(const std::string& name) const;
    // Opens the regular file `name` for reading; a link, a folder or any
    // other kind of entry fails.
    Result<FilePtr> open_read(const std::string& name) const;
    // Removes the entry `name` (a link itself, never its target); not a folder.
    Status remove(const std::string& name) const;
    // Renames `from` to `to` inside the folder, replacing what `to` names.
    Status rename(const std::string& from, const std::string& to) const;

private:
    PrivateDir(std::intptr_t handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
    std::intptr_t handle_ = -1;  // the folder's descriptor (Linux) or HANDLE (Windows)
    std::filesystem::path path_;
};

// ---- files and processes ---------------------------------------------------------------

// Absolute, links resolved; fails when the path does not exist.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);
// The running executable's path.
Result<std::filesystem::path> current_exe();
std::uint32_t current_pid();

// std::fopen for a path of this system (wide on Windows).
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// Writes `data` to `path`, creating or truncating it, and flushes it to the
// disk before returning.
Status write_file_synced(const std::filesystem::path& path, std::string_view data);
// Moves `from` over `to` in one step, replacing `to`; the folder entry is
// flushed to the disk before returning.
Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Writes `data` to `temp` with write_file_synced, then moves it over `path`
// with replace_file, so that after a crash `path` holds its old text or its
// new one; when either step fails, `temp` is removed and the failure given.
Status write_file_replacing(const std::filesystem::path& path, const std::filesystem::path& temp,
                            std::string_view data);

struct ProcessOutcome {
    int exit_code = 0;
    std::string output;  // captured standard output (empty unless asked for)
};

struct SpawnOptions {
    bool capture_output = false;  // capture stdout (stderr is captured and dropped)
    bool no_window = false;       // Windows: CREATE_NO_WINDOW; nothing to do elsewhere
};

// Starts `program` with `args` and waits for it. Fails when it cannot be
// started or waited for.
Result<ProcessOutcome> run_and_wait(const std::string& program, const std::vector<std::string>& args,
                                    SpawnOptions options = {});
// Starts `program` with `args` and lets it go without waiting.
Status start_detached(const std::string& program, const std::vector<std::string>& args, SpawnOptions options = {});

// A file this process has just created, open for writing; closed when it
// goes out of scope. Move-only.
class NewFile {
public:
    NewFile() = default;
    ~NewFile();
    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&& other) noexcept;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    bool is_open() const { return handle_ != kClosed; }
    // Writes all of `data` at the current end.
    Status write_all(std::span<const std::uint8_t> data);
    // Closes now and reports a late write failure; closing a closed file succeeds.
    Status close();

private:
    static constexpr std::intptr_t kClosed = -1;
    explicit NewFile(std::intptr_t handle) : handle_(handle) {}
    friend struct NewFileAccess;
    std::intptr_t handle_ = kClosed;  // a file descriptor or a handle
};

struct FileError {
    bool exists = false;  // the target already exists
    std::string message;  // the system's text
};

// Creates `path` for writing; fails (with `exists`) when anything is there,
// a link included.
std::expected<NewFile, FileError> create_new_file(const std::filesystem::path& path);
// Moves `from` to `to` unless something exists at `to` (then fails with
// `exists`); never replaces.
std::expected<void, FileError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// A writer's hold on a file: while it lives, claim_file() in any process
// passes that file by. It outlasts the closing of the file it came with, so
// the file can be closed, then moved or deleted, while still held. Move-only.
class FileClaim {
public:
    FileClaim() = default;
    ~FileClaim();
    FileClaim(FileClaim&& other) noexcept;
    FileClaim& operator=(FileClaim&& other) noexcept;
    FileClaim(const FileClaim&) = delete;
    FileClaim& operator=(const FileClaim&) = delete;

    bool held() const { return handle_ != kNone; }
    // Lets go now; letting go twice does nothing.
    void release();

private:
    static constexpr std::intptr_t kNone = -1;
    explicit FileClaim(std::intptr_t handle) : handle_(handle) {}
    friend struct NewFileAccess;
    std::intptr_t handle_ = kNone;  // Linux: a descriptor holding the lock; Windows: a handle of the open file
};

// The claim comes first, so it is let go after the file is closed.
struct ClaimedFile {
    FileClaim claim;
    NewFile file;
};

// Opens `path` for a writer that is to be its only one: a new file, or a
// regular file with no other name that no claim holds (a leftover), which
// is then emptied. Fails with `exists` when the name is taken otherwise: a
// file another writer holds, a link, a folder, a file with a second name.
// Linux: an exclusive advisory lock (flock). Windows: the file stays open
// without sharing for writing, so no other open for writing succeeds.
std::expected<ClaimedFile, FileError> claim_file(const std::filesystem::path& path);

// ---- marks of origin ---------------------------------------------------------------------------

// `url` as a downloaded file's mark of origin keeps it: without the user
// name and password of its authority ("user:pass@"), and with every byte
// that is a control character, a blank, DEL or part of a non-ASCII
// character percent-encoded, so the mark is one line of ASCII.
std::string origin_for_mark(std::string_view url);
// The ":Zone.Identifier" stream Windows keeps for a file that came from
// `url` in the Internet zone (CR LF line ends).
std::string zone_identifier_text(std::string_view url);
// Marks `file`, just saved from `url`, as the system's browsers mark their
// downloads, so the system treats it as coming from the Internet. Windows:
// the ":Zone.Identifier" stream (ZoneId=3, HostUrl). Linux: the extended
// attribute "user.xdg.origin.url". A file system that keeps no such mark is
// no failure; a failure leaves the file unmarked and changes nothing else.
Status mark_downloaded_from(const std::filesystem::path& file, std::string_view url);

// ---- desktop integration -------------------------------------------------------------------

// Opens a web link in the user's browser; the link is one argument.
Status open_url(const std::string& url);
// Shows the file selected in the file manager.
Status reveal_in_file_manager(const std::filesystem::path& file);
// Starts the detached waiter that runs `installer` with "/P", "/R", "/UPDATE"
// once the process `pid` has ended (at most 30 s later). Fails, with nothing
// started, when this system cannot start the file: on Linux only a file the
// kernel runs itself qualifies (an executable ELF program for this machine,
// or an executable "#!" script), so every Windows installer fails here.
// Windows: the hidden PowerShell waiter.
Status start_installer_handover(std::uint32_t pid, const std::filesystem::path& installer);
// Checks the installer's publisher signature before it is started.
// `required_publisher` empty: any valid signature that chains to a trusted
// root passes; otherwise the signer's subject name must also equal it.
// Windows: Authenticode through WinVerifyTrust. Linux: no installer this
// system could start carries such a signature, so the check fails with a
// reason and the hand-over does not start.
Status verify_installer_signature(const std::filesystem::path& installer, std::string_view required_publisher);

// ---- device identity ---------------------------------------------------------------------------

// The machine identifier text as the system keeps it (not yet validated).
Result<std::string> read_machine_identifier();

// Per-user data protection: `protect` gives an opaque blob that only the same
// user on the same machine can turn back into the data. The owner is the
// application whose data it is: on Linux its key is kept in the keyring
// under the identifier and labelled with the product name; Windows needs
// neither.
struct ProtectionOwner {
    std::string_view identifier;
    std::string_view product_name;
};
Result<std::vector<std::uint8_t>> protect_for_user(std::span<const std::uint8_t> data, const ProtectionOwner& owner);
Result<std::vector<std::uint8_t>> unprotect_for_user(std::span<const std::uint8_t> blob, const ProtectionOwner& owner);

// ---- autostart at log-on --------------------------------------------------------------------------
// Results carry an exit code in the manner of the Windows registry tool:
// 0 for success, non-zero when the entry is missing or cannot be written.

// `output` holds the entry's text when it exists.
Result<ProcessOutcome> autostart_read(std::string_view app_identifier, std::string_view value_name);
// `value_data` is the quoted executable path.
Result<int> autostart_enable(std::string_view app_identifier, std::string_view value_name, std::string_view value_data);
Result<int> autostart_disable(std::string_view app_identifier, std::string_view value_name);

}  // namespace zelk::os
