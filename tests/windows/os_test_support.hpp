// Helpers of the OS layer's Windows tests: the helper programs beside the
// test executable and the C run-time's reading of a command line.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "common/path_text.hpp"
#include "platform/os/os.hpp"

namespace zelk::os::test_support {

constexpr const wchar_t* kCryptographyKey = L"SOFTWARE\\Microsoft\\Cryptography";
constexpr const wchar_t* kRunKeyW = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// A helper program built beside the test executable.
inline std::string helper_program(const char* file) { return path_to_utf8(current_exe()->parent_path() / file); }

// The echo helper: prints each argument on a line of its own, a marker on
// standard error, and exits with the code that its first argument names.
inline std::string echo_helper() { return helper_program("zelk_echo_args.exe"); }
// The recording stand-in: prints the command line it received, as it is.
inline std::string recorder() { return helper_program("zelk_record_command_line.exe"); }

inline std::vector<std::string> parse_command_line(const std::wstring& line) {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &count);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(utf16_to_utf8(argv[i]));
    LocalFree(argv);
    return out;
}

}  // namespace zelk::os::test_support
