/*
 * Implements the Windows helpers: error texts built from the system's message with the code
 * appended, conversion between plain and "\\?\" long paths, the final path of an open handle, and
 * resolution of a bare program name to an executable in fixed system folders and absolute PATH
 * entries. plan_launch and plan_launch_line both go through resolve_program, so a launch plan
 * exists only once its executable has been found; the command line comes from command_line or from
 * the caller's own text.
 */
#include "platform/os/windows/win_util.hpp"

#include "common/errno_text.hpp"
#include "platform/os/windows/forms.hpp"

namespace fs = std::filesystem;

namespace zelk::os::win {

std::string error_text(DWORD code) {
    std::string text = windows_error_text(code);
    // An empty system text still yields a text such as "error (os error 5)", so callers always get
    // the code.
    if (text.empty()) text = "error";
    return text + " (os error " + std::to_string(code) + ")";
}

namespace {

// The final path without the "\\?\" prefix that the query puts in front, as
// long as the plain form means the same file (a drive path shorter than
// MAX_PATH, or a UNC path); programs and comparisons expect the plain form.
std::wstring plain_final_path(std::wstring path) {
    constexpr std::wstring_view kLong = L"\\\\?\\";
    constexpr std::wstring_view kLongUnc = L"\\\\?\\UNC\\";
    // A UNC long path goes back to the "\\server\share" form: "\\?\UNC\srv\x" becomes "\\srv\x".
    if (path.starts_with(kLongUnc)) return L"\\\\" + path.substr(kLongUnc.size());
    // Only a drive path such as "\\?\C:\..." whose plain part is shorter than MAX_PATH loses its
    // prefix; any other long form is returned unchanged.
    if (path.starts_with(kLong) && path.size() - kLong.size() < MAX_PATH && path.size() >= kLong.size() + 3 &&
        path[kLong.size() + 1] == L':' && path[kLong.size() + 2] == L'\\')
        return path.substr(kLong.size());
    return path;
}

}  // namespace

std::wstring long_path(const fs::path& path) {
    const std::wstring& plain = path.native();
    // Folders must leave room for an 8.3 name below MAX_PATH; files get the
    // same margin.
    constexpr std::size_t kPlainLimit = MAX_PATH - 12;
    // Short paths and paths already in the long or device form are returned as they are; with
    // MAX_PATH 260 the limit is 248, so a 247-character path stays plain.
    if (plain.size() < kPlainLimit || plain.starts_with(L"\\\\?\\") || plain.starts_with(L"\\\\.\\")) return plain;
    DWORD n = GetFullPathNameW(plain.c_str(), 0, nullptr, nullptr);
    if (n == 0) return plain;
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(plain.c_str(), n, full.data(), nullptr);
    // The second call gives the length without the terminator; a value at or above the buffer size
    // means the buffer turned out too small, and the plain path is kept.
    if (n == 0 || n >= full.size()) return plain;
    full.resize(n);
    // A full UNC path "\\server\share\..." is written "\\?\UNC\server\share\..."; a full path in
    // any other form falls through to the plain path.
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
    return plain;
}

Result<fs::path> final_path(HANDLE file) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetFinalPathNameByHandleW(file, buffer.data(), DWORD(buffer.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) {
            // Some systems say "more data" instead of giving the size needed.
            const DWORD error = GetLastError();
            // 32768 wide characters covers the longest path the long form allows, so a second
            // ERROR_MORE_DATA at that size ends in an error instead of looping.
            if (error != ERROR_MORE_DATA || buffer.size() >= 32768) return std::unexpected(error_text(error));
            buffer.resize(32768);
            continue;
        }
        // On success the length excludes the terminator and fits strictly inside the buffer;
        // otherwise n is the size needed, and the loop retries with one more than that.
        if (n < buffer.size()) {
            buffer.resize(n);
            return fs::path(plain_final_path(std::move(buffer)));
        }
        buffer.resize(n + 1);
    }
}

namespace {

bool is_file(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Returns empty when the getter fails or reports a length above MAX_PATH, which means it wanted a
// larger buffer; the caller then skips that folder.
std::wstring system_folder(UINT (*getter)(LPWSTR, UINT)) {
    wchar_t buffer[MAX_PATH + 1];
    const UINT n = getter(buffer, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return {};
    return std::wstring(buffer, n);
}

}  // namespace

Result<std::wstring> resolve_program(std::string_view program) {
    const std::wstring name = utf8_to_utf16(program);
    // A separator or a drive colon means the caller named a location, which is returned without
    // checking that it exists and without adding ".exe".
    if (name.find_first_of(L"\\/:") != std::wstring::npos) return name;
    std::wstring file = name;
    // "reg" becomes "reg.exe", while "Reg.EXE" is kept as it is because the suffix comparison
    // ignores case.
    if (file.size() < 4 || _wcsicmp(file.c_str() + file.size() - 4, L".exe") != 0) file += L".exe";

    std::vector<std::wstring> folders;
    const std::wstring system = system_folder(GetSystemDirectoryW);
    const std::wstring windows = system_folder(GetWindowsDirectoryW);
    if (!system.empty()) folders.push_back(system);
    if (!windows.empty()) folders.push_back(windows);
    if (!system.empty()) folders.push_back(system + L"\\WindowsPowerShell\\v1.0");
    if (const DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0); n > 0) {
        std::wstring path(n, L'\0');
        path.resize(GetEnvironmentVariableW(L"PATH", path.data(), n));
        // The loop runs up to begin == size, so a trailing empty entry is also looked at; each
        // entry is cut at ';' and loses surrounding quotes.
        for (std::size_t begin = 0; begin <= path.size();) {
            std::size_t end = path.find(L';', begin);
            if (end == std::wstring::npos) end = path.size();
            std::wstring folder = path.substr(begin, end - begin);
            if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"')
                folder = folder.substr(1, folder.size() - 2);
            // Only absolute folders: a relative entry would name the current folder.
            if (folder.size() >= 3 && folder[1] == L':' && (folder[2] == L'\\' || folder[2] == L'/'))
                folders.push_back(folder);
            begin = end + 1;
        }
    }
    // Folders are tried in the order they were pushed; trailing separators are trimmed so
    // "C:\bin\" and "reg.exe" give "C:\bin\reg.exe", and the first existing entry that is not a
    // folder wins.
    for (auto folder : folders) {
        while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
        const std::wstring candidate = folder + L"\\" + file;
        if (is_file(candidate)) return candidate;
    }
    return std::unexpected(error_text(ERROR_FILE_NOT_FOUND));
}

Result<Launch> plan_launch(const std::string& program, const std::vector<std::string>& args, SpawnOptions options) {
    return plan_launch_line(program, command_line(program, args), options);
}

Result<Launch> plan_launch_line(const std::string& program, std::string_view line, SpawnOptions options) {
    auto application = resolve_program(program);
    if (!application) return std::unexpected(application.error());
    // current_folder stays empty, meaning this process's folder, and no_window is the only option
    // that changes the creation flags.
    return Launch{*application, utf8_to_utf16(line), DWORD(options.no_window ? CREATE_NO_WINDOW : 0), {}};
}

}  // namespace zelk::os::win
