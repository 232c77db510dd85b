// Autostart at log-on on Windows: the value in the current user's Run key,
// read, written and deleted by `reg` with the default creation flags. The
// application identifier names nothing here; the value name does.
#include "platform/os/os.hpp"
#include "platform/os/windows/forms.hpp"
#include "platform/os/windows/win_util.hpp"

namespace zelk::os {

namespace {

// The code page reg prints in: the console's, which a console program
// started from here shares, else the system's OEM code page.
UINT reg_code_page() {
    const UINT console = GetConsoleOutputCP();
    return console ? console : CP_OEMCP;
}

std::string decode(std::string_view bytes, UINT code_page) {
    if (bytes.empty()) return {};
    const int n = MultiByteToWideChar(code_page, 0, bytes.data(), int(bytes.size()), nullptr, 0);
    if (n <= 0) return std::string(bytes);
    std::wstring wide(std::size_t(n), L'\0');
    MultiByteToWideChar(code_page, 0, bytes.data(), int(bytes.size()), wide.data(), n);
    return utf16_to_utf8(wide);
}

// `text` as reg prints it in `code_page`, read back as UTF-8.
std::string as_printed(std::string_view text, UINT code_page) {
    const std::wstring wide = utf8_to_utf16(text);
    if (wide.empty()) return {};
    const int n = WideCharToMultiByte(code_page, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string(text);
    std::string bytes(std::size_t(n), '\0');
    WideCharToMultiByte(code_page, 0, wide.data(), int(wide.size()), bytes.data(), n, nullptr, nullptr);
    return decode(bytes, code_page);
}

}  // namespace

Result<ProcessOutcome> autostart_read(std::string_view /*app_identifier*/, std::string_view value_name) {
    auto run = run_and_wait("reg", win::reg_read_args(value_name), {.capture_output = true});
    if (!run || run->exit_code != 0) return run;
    const UINT code_page = reg_code_page();
    std::string text = decode(run->output, code_page);
    // The running executable's path, which the value names when autostart is
    // on, is compared in full although reg may have printed it lossily.
    if (const auto exe = current_exe()) {
        const std::string path = path_to_utf8(*exe);
        text = win::restore_printed_path(text, as_printed(path, code_page), path);
    }
    run->output = std::move(text);
    return run;
}

Result<int> autostart_enable(std::string_view /*app_identifier*/, std::string_view value_name,
                             std::string_view value_data) {
    auto run = run_and_wait("reg", win::reg_enable_args(value_name, value_data));
    if (!run) return std::unexpected(run.error());
    return run->exit_code;
}

Result<int> autostart_disable(std::string_view /*app_identifier*/, std::string_view value_name) {
    auto run = run_and_wait("reg", win::reg_disable_args(value_name));
    if (!run) return std::unexpected(run.error());
    return run->exit_code;
}

}  // namespace zelk::os
