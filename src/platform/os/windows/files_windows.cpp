// Files on Windows: canonical paths through the final-path query, durable
// writes, atomic replacement and exclusive creation.
#include <algorithm>

#include "platform/os/windows/new_file_access.hpp"
#include "platform/os/windows/win_util.hpp"

namespace fs = std::filesystem;

namespace zelk::os {

namespace {

using win::Handle;

}  // namespace

Result<fs::path> canonical_path(const fs::path& path) {
    // FILE_FLAG_BACKUP_SEMANTICS opens folders too; links are followed.
    Handle file(CreateFileW(win::long_path(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) return std::unexpected(win::last_error_text());
    return win::final_path(file.get());
}

std::FILE* open_file(const fs::path& path, const char* mode) { return _wfopen(win::long_path(path).c_str(), utf8_to_utf16(mode).c_str()); }

Status write_file_synced(const fs::path& path, std::string_view data) {
    Handle file(CreateFileW(win::long_path(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::unexpected(win::last_error_text());
    while (!data.empty()) {
        const DWORD chunk = DWORD(std::min<std::size_t>(data.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file.get(), data.data(), chunk, &written, nullptr))
            return std::unexpected(win::last_error_text());
        if (written == 0) return std::unexpected(std::string("the file accepted no bytes"));
        data.remove_prefix(written);
    }
    if (!FlushFileBuffers(file.get())) return std::unexpected(win::last_error_text());
    if (!CloseHandle(file.get())) return std::unexpected(win::last_error_text());
    file.release();
    return {};
}

Status replace_file(const fs::path& from, const fs::path& to) {
    // MOVEFILE_WRITE_THROUGH waits for a move that is done as a copy and a
    // delete (across volumes) to reach the disk. A rename on one volume is a
    // change of the folder's entries that the file system's log records; the
    // call does not wait for that log to be written.
    if (!MoveFileExW(win::long_path(from).c_str(), win::long_path(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return std::unexpected(win::last_error_text());
    return {};
}

// ---- exclusive files ------------------------------------------------------------------

Status NewFile::write_all(std::span<const std::uint8_t> data) {
    if (!is_open()) return std::unexpected(win::error_text(ERROR_INVALID_HANDLE));
    while (!data.empty()) {
        const DWORD chunk = DWORD(std::min<std::size_t>(data.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(NewFileAccess::get(handle_), data.data(), chunk, &written, nullptr))
            return std::unexpected(win::last_error_text());
        if (written == 0) return std::unexpected(std::string("the file accepted no bytes"));
        data = data.subspan(written);
    }
    return {};
}

Status NewFile::close() {
    if (!is_open()) return {};
    const BOOL ok = CloseHandle(NewFileAccess::get(handle_));
    handle_ = kClosed;
    if (!ok) return std::unexpected(win::last_error_text());
    return {};
}

std::expected<NewFile, FileError> create_new_file(const fs::path& path) {
    // CREATE_NEW fails on anything that exists, a link included, and never follows one.
    HANDLE h = CreateFileW(win::long_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return std::unexpected(
            FileError{error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS, win::error_text(error)});
    }
    return NewFileAccess::make(h);
}

// ---- claimed files ----------------------------------------------------------------------

void FileClaim::release() {
    if (!held()) return;
    CloseHandle(NewFileAccess::get(handle_));
    handle_ = kNone;
}

std::expected<ClaimedFile, FileError> claim_file(const fs::path& path) {
    // The file is opened for writing and shared for reading and deleting only:
    // while any handle of this open lives, every other open for writing fails
    // with a sharing violation, and the file can still be moved or deleted by
    // its writer. Opening and holding are one step, so there is no moment in
    // which a file that its writer has just moved away could be taken.
    constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_DELETE;
    constexpr DWORD kFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    Handle file(CreateFileW(win::long_path(path).c_str(), GENERIC_WRITE, kShare, nullptr, CREATE_NEW, kFlags, nullptr));
    if (!file) {
        DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
            return std::unexpected(FileError{false, win::error_text(error)});
        file = Handle(CreateFileW(win::long_path(path).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, kShare, nullptr, OPEN_EXISTING,
                                  kFlags, nullptr));
        // Held by a running writer (a sharing violation), gone meanwhile, or
        // not a file we may take: the name is not free.
        if (!file) return std::unexpected(FileError{true, win::last_error_text()});
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(file.get(), &info))
            return std::unexpected(FileError{true, win::last_error_text()});
        if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
            info.nNumberOfLinks != 1 || GetFileType(file.get()) != FILE_TYPE_DISK)
            return std::unexpected(FileError{true, win::error_text(ERROR_SHARING_VIOLATION)});
        // A leftover: emptied before it is written again.
        LARGE_INTEGER start{};
        if (!SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN) || !SetEndOfFile(file.get()))
            return std::unexpected(FileError{true, win::last_error_text()});
    }
    HANDLE hold = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), file.get(), GetCurrentProcess(), &hold, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return std::unexpected(FileError{false, win::last_error_text()});
    ClaimedFile out;
    out.claim = NewFileAccess::claim(hold);
    out.file = NewFileAccess::make(file.release());
    return out;
}

std::expected<void, FileError> rename_no_replace(const fs::path& from, const fs::path& to) {
    if (MoveFileExW(win::long_path(from).c_str(), win::long_path(to).c_str(), MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD error = GetLastError();
    return std::unexpected(
        FileError{error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS, win::error_text(error)});
}

}  // namespace zelk::os
