// Paths as UTF-8 text and back, and the UTF-8 / UTF-16 pair that every
// wide Windows call goes through. On Linux a path is bytes and passes through
// unchanged; on Windows it is UTF-16: unpaired surrogates become U+FFFD on
// the way out, invalid UTF-8 becomes U+FFFD on the way in. Never build a
// path from a narrow string directly: on Windows that reads it in the ANSI
// code page.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zelk {

std::filesystem::path path_from_utf8(std::string_view text);
// The path as text; on Linux its bytes exactly as they are.
std::string path_to_utf8(const std::filesystem::path& path);
// False when the path holds something that is not Unicode (invalid UTF-8 on
// Linux, an unpaired surrogate on Windows).
bool is_unicode_path(const std::filesystem::path& path);

// UTF-8 to UTF-16 (in wchar_t, the unit of Windows' wide calls); invalid
// UTF-8 becomes U+FFFD.
std::wstring utf8_to_utf16(std::string_view text);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::wstring_view text);

}  // namespace zelk
