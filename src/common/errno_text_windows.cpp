/*
 * Turns a Windows error code into the system's message text in UTF-8: FormatMessageW allocates the
 * buffer, which is freed here. An empty result means the system has no text for the code.
 */
#include <windows.h>

#include "common/errno_text.hpp"
#include "common/path_text.hpp"

namespace zelk {

std::string windows_error_text(unsigned long code, void* module) {
    wchar_t* buffer = nullptr;
    const DWORD source = module ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | source | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
    if (buffer) LocalFree(buffer);
    // Strips trailing line ends, blanks and full stops, so "Access is denied.\r\n" becomes "Access
    // is denied".
    while (!text.empty() &&
           (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.'))
        text.pop_back();
    return utf16_to_utf8(text);
}

}  // namespace zelk
