// Autostart at log-on: one entry in the current user's autostart place (the
// Run key of the registry on Windows, the XDG autostart entry on Linux)
// whose data is the running executable's path in double quotes. Nothing else
// keeps the setting.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/os/os.hpp"

namespace zelk::host {

using zelk::Result;

inline constexpr std::string_view kAutostartValueName = "ZelkChat";

// The value data: the path between two double quotes.
std::string autostart_value_data(std::string_view exe_path);

// True when the read's output (raw bytes, decoded with U+FFFD for invalid
// UTF-8) contains `exe_path`, both lower-cased in ASCII letters only.
bool autostart_output_contains_path(std::string_view output, std::string_view exe_path);

// The OS calls the commands make; the OS layer's by default.
struct AutostartSystem {
    std::function<zelk::Result<std::filesystem::path>()> current_exe;
    std::function<zelk::Result<os::ProcessOutcome>()> read;
    std::function<zelk::Result<int>(std::string_view value_data)> enable;
    std::function<zelk::Result<int>()> disable;
};
AutostartSystem os_autostart_system();

// The running executable's full path as text; "读取客户端路径失败：…" or
// "客户端路径包含无效字符".
Result<std::string> client_exe_path(const std::function<zelk::Result<std::filesystem::path>()>& current_exe);
Result<std::string> client_exe_path();

// `get_desktop_autostart_enabled` (synchronous, main thread; holds it while
// the OS call runs).
Result<bool> get_desktop_autostart_enabled(const AutostartSystem& system);
Result<bool> get_desktop_autostart_enabled();

// `set_desktop_autostart_enabled` (synchronous, main thread): the new state.
Result<bool> set_desktop_autostart_enabled(bool enabled, const AutostartSystem& system);
Result<bool> set_desktop_autostart_enabled(bool enabled);

}  // namespace zelk::host
