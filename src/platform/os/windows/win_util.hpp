// Helpers shared by the Windows OS layer: the system's error texts, owned
// handles, long paths and the program starter. Text goes to and from the
// wide calls through utf8_to_utf16 / utf16_to_utf8 (common/path_text.hpp).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/path_text.hpp"
#include "platform/os/os.hpp"

namespace zelk::os::win {

// The system's text for an error code (UTF-8), with the code: "… (os error 5)".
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

// The private folder's check of who owns a folder and who may change it
// (PrivateDir): `what` names the folder in the texts.
Status check_folder_security(PSID owner, const ACL* dacl, const std::string& what);
// The security descriptor, in SDDL, of a folder PrivateDir makes for the
// user whose SID (as text) is given.
std::wstring private_folder_sddl(std::wstring_view user_sid);

// The path in the "\\?\" form when it is too long for the plain form of the
// file calls (made absolute, with "." and ".." resolved and separators
// made backslashes, as that form needs); otherwise as it is.
std::wstring long_path(const std::filesystem::path& path);

// The final path of an open file or folder, in the plain form where that
// means the same (without "\\?\"); the form canonical_path gives.
Result<std::filesystem::path> final_path(HANDLE file);

// A program that was started: how, and its handles.
struct Launch {
    std::wstring application;  // the resolved executable
    std::wstring command_line;
    DWORD creation_flags = 0;
    std::wstring current_folder;  // empty: this process's
};

// Resolves a bare program name ("reg", "powershell") to the executable the
// system keeps for it: the system folder, the Windows folder, PowerShell's
// folder, then the folders of PATH; never the current folder or the
// application's folder. A name with a folder is taken as it is.
Result<std::wstring> resolve_program(std::string_view program);

// The command line and flags a start would use.
Result<Launch> plan_launch(const std::string& program, const std::vector<std::string>& args, SpawnOptions options);
// The same for a command line built by hand, for a program that reads its
// command line in its own way; `line` begins with the program's name.
Result<Launch> plan_launch_line(const std::string& program, std::string_view line, SpawnOptions options);

// Starts a planned program and waits for it (run_and_wait), or lets it go
// (start_detached).
Result<ProcessOutcome> run_planned(const Launch& launch, bool capture_output);
Status start_planned(const Launch& launch);

}  // namespace zelk::os::win
