/*
 * Reads, turns on and turns off the log-on autostart entry through an AutostartSystem of four
 * replaceable calls; os_autostart_system binds them to the OS layer under the app identifier and
 * kAutostartValueName. Turning it on writes the running executable's UTF-8 path in double quotes.
 * Reading reports on only when the read exits with 0 and its output contains that path. Each OS
 * failure comes back as a Chinese message with a prefix for the step that failed. The overloads
 * without a system use the OS one; the others let tests supply their own.
 */
#include "lib/autostart.hpp"

#include "common/path_text.hpp"
#include "common/text.hpp"
#include "config/app_config.hpp"

namespace zelk::host {

std::string autostart_value_data(std::string_view exe_path) { return "\"" + std::string(exe_path) + "\""; }

bool autostart_output_contains_path(std::string_view output, std::string_view exe_path) {
    // A substring test rather than equality, so quotes or other text around the path in the output
    // do not matter. For example, output "C:\App\Zelk.exe" matches the path c:\app\zelk.exe,
    // because only ASCII letters are folded.
    return ascii_lower(utf8_lossy(output)).find(ascii_lower(exe_path)) != std::string::npos;
}

AutostartSystem os_autostart_system() {
    return {
        os::current_exe,
        [] { return os::autostart_read(config::kIdentifier, kAutostartValueName); },
        [](std::string_view data) { return os::autostart_enable(config::kIdentifier, kAutostartValueName, data); },
        [] { return os::autostart_disable(config::kIdentifier, kAutostartValueName); },
    };
}

Result<std::string> client_exe_path(const std::function<zelk::Result<std::filesystem::path>()>& current_exe) {
    auto exe = current_exe();
    if (!exe) return std::unexpected("读取客户端路径失败：" + exe.error());
    // The path is stored and compared as UTF-8 text, so a path that has no Unicode form is refused
    // before anything is written.
    if (!is_unicode_path(*exe)) return std::unexpected(std::string("客户端路径包含无效字符"));
    return path_to_utf8(*exe);
}

Result<std::string> client_exe_path() { return client_exe_path(os::current_exe); }

Result<bool> get_desktop_autostart_enabled(const AutostartSystem& system) {
    auto read = system.read();
    if (!read) return std::unexpected("读取自启动设置失败：" + read.error());
    // Any non-zero exit code of the read means off, not a failure, and the executable's path is
    // not even looked up.
    if (read->exit_code != 0) return false;
    auto exe = client_exe_path(system.current_exe);
    if (!exe) return std::unexpected(exe.error());
    return autostart_output_contains_path(read->output, *exe);
}

Result<bool> get_desktop_autostart_enabled() { return get_desktop_autostart_enabled(os_autostart_system()); }

Result<bool> set_desktop_autostart_enabled(bool enabled, const AutostartSystem& system) {
    if (enabled) {
        auto exe = client_exe_path(system.current_exe);
        if (!exe) return std::unexpected(exe.error());
        auto code = system.enable(autostart_value_data(*exe));
        if (!code) return std::unexpected("开启自启动失败：" + code.error());
        // The call ran but exited non-zero: a bare message, since there is no error text to add.
        if (*code != 0) return std::unexpected(std::string("开启自启动失败"));
        return true;
    }
    auto code = system.disable();
    if (!code) return std::unexpected("关闭自启动失败：" + code.error());
    // Disabling ignores the exit code: any call that ran reports the state as off.
    return false;
}

Result<bool> set_desktop_autostart_enabled(bool enabled) {
    return set_desktop_autostart_enabled(enabled, os_autostart_system());
}

}  // namespace zelk::host
