// Known folders and the temporary folder on Windows.
#include <shlobj.h>
#include <knownfolders.h>

#include "platform/os/windows/win_util.hpp"

namespace fs = std::filesystem;

namespace zelk::os {

namespace {

// `flags` are SHGetKnownFolderPath's: KF_FLAG_DEFAULT checks that the folder
// exists, KF_FLAG_DONT_VERIFY gives its path even when it is gone.
Result<fs::path> known_folder(REFKNOWNFOLDERID id, DWORD flags) {
    PWSTR path = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(id, flags, nullptr, &path);
    if (FAILED(hr)) {
        if (path) CoTaskMemFree(path);
        return std::unexpected(win::error_text(DWORD(hr)));
    }
    fs::path out(path);
    CoTaskMemFree(path);
    if (out.empty()) return std::unexpected(win::error_text(ERROR_PATH_NOT_FOUND));
    return out;
}

using GetTempPathFunction = DWORD(WINAPI*)(DWORD, LPWSTR);

// GetTempPath2W where the system has it (it gives processes running as
// SYSTEM a folder of their own), else GetTempPathW.
GetTempPathFunction temp_path_function() {
    static const GetTempPathFunction function = [] {
        if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll"))
            if (FARPROC f = GetProcAddress(kernel, "GetTempPath2W"))
                // Through the generic function type, the one cast the compiler accepts silently.
                return reinterpret_cast<GetTempPathFunction>(reinterpret_cast<void (*)()>(f));
        return &GetTempPathW;
    }();
    return function;
}

}  // namespace

Result<fs::path> roaming_app_data_dir() { return known_folder(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT); }

// A Downloads folder the user deleted is still the place to save to: the
// download makes it again.
Result<fs::path> downloads_dir() { return known_folder(FOLDERID_Downloads, KF_FLAG_DONT_VERIFY); }

namespace {

// The temporary folder as the system gives it, without its final backslash.
Result<fs::path> system_temp_dir() {
    wchar_t buffer[MAX_PATH + 2];
    const DWORD n = temp_path_function()(MAX_PATH + 2, buffer);
    if (n == 0) return std::unexpected(win::last_error_text());
    if (n > MAX_PATH + 1) return std::unexpected(win::error_text(ERROR_BUFFER_OVERFLOW));
    std::wstring path(buffer, n);
    while (path.size() > 3 && path.back() == L'\\') path.pop_back();
    return fs::path(path);
}

}  // namespace

fs::path temp_dir() {
    auto path = system_temp_dir();
    return path ? *path : fs::path(L"C:\\Windows\\Temp");
}

// The temporary folder is per user on Windows. Without it there is no
// update folder: the shared fallback of temp_dir() is never used for it.
Result<fs::path> update_base_dir() { return system_temp_dir(); }

}  // namespace zelk::os
