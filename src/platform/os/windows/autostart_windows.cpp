// Autostart at log-on on Windows: the value in the current user's Run key,
// read, written and deleted by `reg` with the default creation flags. The
// application identifier names nothing here; the value name does.
#include "platform/os/os.hpp"
#include "platform/os/windows/forms.hpp"

namespace zelk::os {

Result<ProcessOutcome> autostart_read(std::string_view /*app_identifier*/, std::string_view value_name) {
    return run_and_wait("reg", windows::reg_read_args(value_name), {.capture_output = true});
}

Result<int> autostart_enable(std::string_view /*app_identifier*/, std::string_view value_name,
                             std::string_view value_data) {
    auto run = run_and_wait("reg", windows::reg_enable_args(value_name, value_data));
    if (!run) return std::unexpected(run.error());
    return run->exit_code;
}

Result<int> autostart_disable(std::string_view /*app_identifier*/, std::string_view value_name) {
    auto run = run_and_wait("reg", windows::reg_disable_args(value_name));
    if (!run) return std::unexpected(run.error());
    return run->exit_code;
}

}  // namespace zelk::os
