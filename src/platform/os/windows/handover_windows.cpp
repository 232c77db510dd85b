// The installer hand-over on Windows: a hidden PowerShell, started without a
// console window, that waits for this process and then starts the installer.
// It starts in the update folder, so neither it nor the installer holds the
// host's current folder (which may be the install folder the installer
// replaces).
#include "common/path_text.hpp"
#include "platform/os/os.hpp"
#include "platform/os/windows/forms.hpp"
#include "platform/os/windows/win_util.hpp"

namespace fs = std::filesystem;

namespace zelk::os {

namespace {

// The update folder, unless Windows PowerShell would read its path as a
// pattern (Start-Process, given no working folder, resolves the current
// location as one and fails) or it is not a folder (then no start could use
// it); in those cases the system folder, which never holds such characters.
std::wstring handover_folder(const fs::path& installer) {
    const fs::path folder = installer.parent_path();
    const DWORD attributes = folder.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
        !win::has_powershell_wildcard(path_to_utf8(folder)))
        return folder.native();
    wchar_t system[MAX_PATH + 1];
    const UINT n = GetSystemDirectoryW(system, MAX_PATH + 1);
    return n > 0 && n <= MAX_PATH ? std::wstring(system, n) : std::wstring();
}

}  // namespace

Status start_installer_handover(std::uint32_t pid, const fs::path& installer) {
    const std::string script = win::handover_script(pid, path_to_utf8(installer));
    auto launch = win::plan_launch(std::string(win::kHandoverProgram), win::handover_args(script),
                                   SpawnOptions{.no_window = true});
    if (!launch) return std::unexpected(launch.error());
    launch->current_folder = handover_folder(installer);
    return win::start_planned(*launch);
}

}  // namespace zelk::os
