/*
 * Implements the main-thread update commands. A cancel only raises the flag in the shared
 * UpdateState. An install asks the updater which installer the path names, checks that installer's
 * signature when the updater's rule requires it, starts the hand-over with this process's id and
 * then asks the application to exit. The shorter overloads fill in the system starter, the system
 * verifier and the configured publisher, so tests can replace each one.
 */
#include "lib/handover.hpp"

#include "config/app_config.hpp"
#include "platform/os/os.hpp"
#include "updater/installer.hpp"

namespace zelk::host {

namespace {

// The prefix for both a failed signature check and a failed start; a rejected path keeps the
// updater's own text.
constexpr std::string_view kCannotStart = "启动安装程序失败：";

Status verify_with_os(const std::filesystem::path& installer, std::string_view publisher) {
    return os::verify_installer_signature(installer, publisher);
}

}  // namespace

Status desktop_update_cancel(fw::App& app) {
    // Without a registered UpdateState nothing is set, and the cancel still succeeds.
    if (const auto state = app.state<updater::UpdateState>()) state->cancel_requested->store(true);
    return {};
}

Status desktop_update_install(fw::App& app, const std::string& path) {
    return desktop_update_install(app, path, [](std::uint32_t pid, const std::filesystem::path& installer) {
        return os::start_installer_handover(pid, installer);
    });
}

Status desktop_update_install(fw::App& app, const std::string& path, const HandoverStarter& start) {
    return desktop_update_install(app, path, start, verify_with_os, config::installer_publisher());
}

Status desktop_update_install(fw::App& app, const std::string& path, const HandoverStarter& start,
                              const SignatureVerifier& verify, std::string_view required_publisher) {
    const auto state = app.state<updater::UpdateState>();
    const auto installer = updater::installer_for_handover(path, state.get());
    if (!installer) return std::unexpected(installer.error());
    // Metadata fetched over plain http is one of the inputs that can make a signature mandatory.
    const bool over_http = updater::installer_named_over_plain_http(state.get(), *installer);
    if (updater::installer_signature_required(over_http, required_publisher)) {
        if (auto signed_ok = verify(*installer, required_publisher); !signed_ok)
            return std::unexpected(std::string(kCannotStart) + signed_ok.error());
    }
    // The pid lets the waiter hold the installer back until this process has ended.
    if (auto started = start(os::current_pid(), *installer); !started)
        return std::unexpected(std::string(kCannotStart) + started.error());
    // Reached only after a successful start, so every failure above leaves the application
    // running.
    app.exit(0);
    return {};
}

}  // namespace zelk::host
