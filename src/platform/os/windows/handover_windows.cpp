// The installer hand-over on Windows: a hidden PowerShell, started without a
// console window, that waits for this process and then starts the installer.
#include "common/path_text.hpp"
#include "platform/os/os.hpp"
#include "platform/os/windows/forms.hpp"

namespace zelk::os {

Status start_installer_handover(std::uint32_t pid, const fs::path& installer) {
    const std::string script = windows::handover_script(pid, path_to_utf8(installer));
    return start_detached(std::string(windows::kHandoverProgram), windows::handover_args(script),
                          SpawnOptions{.no_window = true});
}

}  // namespace zelk::os
