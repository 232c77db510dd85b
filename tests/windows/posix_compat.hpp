// The few POSIX calls that the platform-neutral unit tests use, for their
// Windows build (force-included there; never part of the product). TMPDIR,
// the temporary folder's variable on Linux, also sets TMP, the one Windows
// reads, so that a test's temporary folder is the system's on both.
#pragma once

#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

inline char* mkdtemp(char* pattern) {
    const std::size_t n = std::strlen(pattern);
    if (n < 6 || std::strcmp(pattern + n - 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return nullptr;
    }
    static unsigned counter = GetTickCount() ^ (GetCurrentProcessId() << 16);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const unsigned value = ++counter * 2654435761u;
        for (int i = 0; i < 6; ++i)
            pattern[n - 6 + i] = "abcdefghijklmnopqrstuvwxyz0123456789"[(value >> (i * 5)) % 36];
        if (CreateDirectoryA(pattern, nullptr)) return pattern;
        if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    errno = EEXIST;
    return nullptr;
}

inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && std::getenv(name)) return 0;
    _putenv_s(name, value);
    SetEnvironmentVariableA(name, value);
    if (std::strcmp(name, "TMPDIR") == 0) SetEnvironmentVariableA("TMP", value);
    return 0;
}

inline int unsetenv(const char* name) {
    _putenv_s(name, "");
    SetEnvironmentVariableA(name, nullptr);
    if (std::strcmp(name, "TMPDIR") == 0) SetEnvironmentVariableA("TMP", nullptr);
    return 0;
}

// A path's own string on Windows is wide.
inline int setenv(const char* name, const wchar_t* value, int overwrite) {
    const int n = WideCharToMultiByte(CP_ACP, 0, value, -1, nullptr, 0, nullptr, nullptr);
    std::string narrow(std::size_t(n > 0 ? n : 1), '\0');
    WideCharToMultiByte(CP_ACP, 0, value, -1, narrow.data(), n, nullptr, nullptr);
    if (!overwrite && std::getenv(name)) return 0;
    const std::wstring wide_name(name, name + std::strlen(name));
    SetEnvironmentVariableW(wide_name.c_str(), value);
    _putenv_s(name, narrow.c_str());
    if (std::strcmp(name, "TMPDIR") == 0) SetEnvironmentVariableW(L"TMP", value);
    return 0;
}
