#include "lib/autostart.hpp"

#include "common/text.hpp"
#include "config/app_config.hpp"

namespace zelk::host {

namespace {

// Windows paths are UTF-16 and may hold unpaired surrogates; elsewhere they
// are bytes that must be UTF-8.
bool is_unicode_path(const std::filesystem::path& path) {
#if defined(_WIN32)
    const std::wstring& s = path.native();
    for (std::size_t i = 0; i < s.size(); ++i) {
        const wchar_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 == s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
#else
    return is_valid_utf8(path.native());
#endif
}

std::string path_text(const std::filesystem::path& path) {
#if defined(_WIN32)
    const auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
#else
    return path.native();
#endif
}

}  // namespace

std::vector<std::string> reg_read_args() { return {"query", std::string(kRunKey), "/v", std::string(kAutostartValueName)}; }

std::vector<std::string> reg_enable_args(std::string_view value_data) {
    return {"add", std::string(kRunKey), "/v", std::string(kAutostartValueName), "/t", "REG_SZ",
            "/d",  std::string(value_data), "/f"};
}

std::vector<std::string> reg_disable_args() {
    return {"delete", std::string(kRunKey), "/v", std::string(kAutostartValueName), "/f"};
}

std::string autostart_value_data(std::string_view exe_path) { return "\"" + std::string(exe_path) + "\""; }

bool autostart_output_contains_path(std::string_view output, std::string_view exe_path) {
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

Result<std::string> client_exe_path(const std::function<os::Result<std::filesystem::path>()>& current_exe) {
    auto exe = current_exe();
    if (!exe) return std::unexpected("读取客户端路径失败：" + exe.error());
    if (!is_unicode_path(*exe)) return std::unexpected(std::string("客户端路径包含无效字符"));
    return path_text(*exe);
}

Result<std::string> client_exe_path() { return client_exe_path(os::current_exe); }

Result<bool> get_desktop_autostart_enabled(const AutostartSystem& system) {
    auto read = system.read();
    if (!read) return std::unexpected("读取自启动设置失败：" + read.error());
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
        if (*code != 0) return std::unexpected(std::string("开启自启动失败"));
        return true;
    }
    auto code = system.disable();
    if (!code) return std::unexpected("关闭自启动失败：" + code.error());
    return false;
}

Result<bool> set_desktop_autostart_enabled(bool enabled) {
    return set_desktop_autostart_enabled(enabled, os_autostart_system());
}

}  // namespace zelk::host
