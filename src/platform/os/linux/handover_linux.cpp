// The installer hand-over on Linux: a detached /bin/sh that waits for the
// host to end and then runs the installer. The process id and the path are
// positional arguments; the script text is constant and never holds them.
#include "platform/os/os.hpp"

namespace zelk::os {

namespace {

// Polls every 0.1 s, at most 300 times (30 s), then runs the installer
// whether or not the process has gone.
constexpr const char* kWaiterScript =
    "i=0; "
    "while [ \"$i\" -lt 300 ] && kill -0 \"$1\" 2>/dev/null; do sleep 0.1; i=$((i+1)); done; "
    "exec \"$2\" /P /R /UPDATE";

}  // namespace

Status start_installer_handover(std::uint32_t pid, const fs::path& installer) {
    return start_detached("/bin/sh", {"-c", kWaiterScript, "sh", std::to_string(pid), installer.string()});
}

}  // namespace zelk::os
