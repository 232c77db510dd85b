// The machine identifier source on Windows: the MachineGuid value read by
// `reg` in the 64-bit view of the registry, without a console window.
#include "platform/os/os.hpp"
#include "platform/os/windows/forms.hpp"

namespace zelk::os {

Result<std::string> read_machine_identifier() {
    auto run = run_and_wait("reg", win::reg_machine_guid_args(), {.capture_output = true, .no_window = true});
    if (!run) return std::unexpected(run.error());
    if (run->exit_code != 0) return std::unexpected("reg ended with exit code " + std::to_string(run->exit_code));
    auto token = win::reg_value_token(run->output, "MachineGuid");
    if (!token) return std::unexpected(std::string("reg printed no MachineGuid value"));
    return *token;
}

}  // namespace zelk::os
