// A downloaded file's mark of origin on Windows: the ":Zone.Identifier"
// stream, which SmartScreen and Protected View read. A file in the private
// update folder is never marked; only chat downloads are.
#include "platform/os/os.hpp"
#include "platform/os/windows/win_util.hpp"

namespace zelk::os {

namespace {

// The errors of a volume that keeps no named streams (FAT, exFAT, some
// network shares): the name with a colon is refused or the call is not
// supported.
bool is_volume_without_streams(DWORD error) {
    return error == ERROR_INVALID_NAME || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_PARAMETER ||
           error == ERROR_INVALID_FUNCTION;
}

}  // namespace

Status mark_downloaded_from(const std::filesystem::path& file, std::string_view url) {
    // Opening the stream of a missing file would make the file: it must be
    // there, and be a file. Its volume says whether it keeps named streams;
    // where it does not, the name with the stream would be taken as a file
    // name of its own on some file systems.
    const std::wstring path = win::long_path(file);
    {
        win::Handle existing(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!existing) return std::unexpected(win::last_error_text());
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(existing.get(), &info)) return std::unexpected(win::last_error_text());
        if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            return std::unexpected(win::error_text(ERROR_ACCESS_DENIED));
        DWORD flags = 0;
        if (!GetVolumeInformationByHandleW(existing.get(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0))
            return std::unexpected(win::last_error_text());
        if (!(flags & FILE_NAMED_STREAMS)) return {};
    }

    const std::wstring stream = win::long_path(std::filesystem::path(file.native() + L":Zone.Identifier"));
    win::Handle handle(
        CreateFileW(stream.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle) {
        const DWORD error = GetLastError();
        if (is_volume_without_streams(error)) return {};
        return std::unexpected(win::error_text(error));
    }
    const std::string text = zone_identifier_text(url);
    DWORD written = 0;
    if (!WriteFile(handle.get(), text.data(), DWORD(text.size()), &written, nullptr) || written != text.size())
        return std::unexpected(win::last_error_text());
    return {};
}

}  // namespace zelk::os
