// The system's failure texts, in UTF-8. An errno value is read in the C
// library's table of errno texts on every system: on Windows the "system"
// category of the C++ library holds Windows error codes, where errno 28
// (no space left) would read as a Windows code of the same number.
#pragma once

#include <string>
#include <system_error>

namespace zelk {

inline std::string errno_text(int err) { return std::generic_category().message(err); }

#ifdef _WIN32
// The system's text for a Windows error code (GetLastError; a code of the
// module `module` keeps the texts of, such as WinHTTP's, when it is given),
// through FormatMessageW in UTF-8, without its final full stop and line
// end. Empty when the system has no text for the code.
std::string windows_error_text(unsigned long code, void* module = nullptr);
#endif

// The text of an error code: the errno table for the generic category and,
// on Windows, the system's UTF-8 text for its system category.
inline std::string error_code_text(const std::error_code& ec) {
#ifdef _WIN32
    if (ec.category() == std::system_category()) {
        std::string text = windows_error_text(static_cast<unsigned long>(ec.value()));
        return text.empty() ? "error " + std::to_string(ec.value()) : text;
    }
#endif
    if (ec.category() == std::generic_category()) return errno_text(ec.value());
    return ec.message();
}

}  // namespace zelk
