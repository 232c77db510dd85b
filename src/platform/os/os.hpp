// OS services that the host's logic needs. One header; linux/ and windows/
// hold the implementations. Every program is started with an argument vector,
// never through a shell. All functions may be called from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::os {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;
namespace fs = std::filesystem;

// ---- known folders ---------------------------------------------------------------

// The per-user roaming application-data folder (not joined with anything).
Result<fs::path> roaming_app_data_dir();
// The user's Downloads folder.
Result<fs::path> downloads_dir();
// The temporary folder.
fs::path temp_dir();

// ---- files and processes ---------------------------------------------------------------

// Absolute, links resolved; fails when the path does not exist.
Result<fs::path> canonical_path(const fs::path& path);
// The running executable's path.
Result<fs::path> current_exe();
std::uint32_t current_pid();

// std::fopen for a path of this system (wide on Windows).
std::FILE* open_file(const fs::path& path, const char* mode);

// Writes `data` to `path`, creating or truncating it, and flushes it to the
// disk before returning.
Status write_file_synced(const fs::path& path, std::string_view data);
// Moves `from` over `to` in one step, replacing `to`; the folder entry is
// flushed to the disk before returning.
Status replace_file(const fs::path& from, const fs::path& to);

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
Status start_detached(const std::string& program, const std::vector<std::string>& args,
                      SpawnOptions options = {});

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
std::expected<NewFile, FileError> create_new_file(const fs::path& path);
// Moves `from` to `to` unless something exists at `to` (then fails with
// `exists`); never replaces.
std::expected<void, FileError> rename_no_replace(const fs::path& from, const fs::path& to);

// ---- desktop integration -------------------------------------------------------------------

// Opens a web link in the user's browser; the link is one argument.
Status open_url(const std::string& url);
// Shows the file selected in the file manager.
Status reveal_in_file_manager(const fs::path& file);
// Starts the detached waiter that runs `installer` with "/P", "/R", "/UPDATE"
// once the process `pid` has ended (at most 30 s later).
Status start_installer_handover(std::uint32_t pid, const fs::path& installer);

// ---- device identity ---------------------------------------------------------------------------

// The machine identifier text as the system keeps it (not yet validated).
Result<std::string> read_machine_identifier();

// Per-user data protection: `protect` gives an opaque blob that only the same
// user on the same machine can turn back into the data.
Result<std::vector<std::uint8_t>> protect_for_user(std::span<const std::uint8_t> data);
Result<std::vector<std::uint8_t>> unprotect_for_user(std::span<const std::uint8_t> blob);

// ---- autostart at log-on --------------------------------------------------------------------------
// Results carry an exit code in the manner of the Windows registry tool:
// 0 for success, non-zero when the entry is missing or cannot be written.

// `output` holds the entry's text when it exists.
Result<ProcessOutcome> autostart_read(std::string_view app_identifier, std::string_view value_name);
// `value_data` is the quoted executable path.
Result<int> autostart_enable(std::string_view app_identifier, std::string_view value_name,
                             std::string_view value_data);
Result<int> autostart_disable(std::string_view app_identifier, std::string_view value_name);

}  // namespace zelk::os
