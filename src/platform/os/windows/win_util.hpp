// Helpers shared by the Windows OS layer: UTF-8 <-> UTF-16, the system's
// error texts, owned handles and the program starter.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/os.hpp"

namespace zelk::os::win {

std::wstring widen(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view wide);

// The system's text for an error code, with the code: "… (os error 5)".
std::string error_text(DWORD code);
inline std::string last_error_text() { return error_text(GetLastError()); }

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    ~Handle() { reset(); }
    Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = o.h_;
            o.h_ = nullptr;
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    void reset() {
        if (h_) CloseHandle(h_);
        h_ = nullptr;
    }
    // Gives the handle up without closing it.
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }

private:
    HANDLE h_ = nullptr;
};

// The final path of an open file or folder, in the plain form where that
// means the same (without "\\?\"); the form canonical_path gives.
Result<fs::path> final_path(HANDLE file);

// A program that was started: how, and its handles.
struct Launch {
    std::wstring application;  // the resolved executable
    std::wstring command_line;
    DWORD creation_flags = 0;
};

// Resolves a bare program name ("reg", "powershell") to the executable the
// system keeps for it: the system folder, the Windows folder, PowerShell's
// folder, then the folders of PATH; never the current folder or the
// application's folder. A name with a folder is taken as it is.
Result<std::wstring> resolve_program(std::string_view program);

// The command line and flags a start would use.
Result<Launch> plan_launch(const std::string& program, const std::vector<std::string>& args, SpawnOptions options);

}  // namespace zelk::os::win
