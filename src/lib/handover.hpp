// The update commands of the main thread: cancel a running installer
// download, and hand over to a downloaded installer. Which installer may be
// started is the updater's rule (updater/installer.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/framework/framework.hpp"
#include "updater/update_state.hpp"

namespace zelk::host {

// Starts the waiter that runs the installer once this process has ended.
using HandoverStarter = std::function<Status(std::uint32_t pid, const std::filesystem::path& installer)>;
// Checks the installer's publisher signature (os::verify_installer_signature).
using SignatureVerifier =
    std::function<Status(const std::filesystem::path& installer, std::string_view required_publisher)>;

// Main thread. Sets cancel_requested; never fails.
Status desktop_update_cancel(fw::App& app);

// Main thread. Checks `path`; checks the installer's signature first when
// updater::installer_signature_required says so (the build's publisher,
// config::installer_publisher(), or metadata over plain http); starts the
// hand-over without waiting for it and asks the application to exit with
// code 0. Nothing is started, and the application keeps running, when a
// check fails or the system cannot start the installer (on Linux: any
// Windows installer, "启动安装程序失败：…"; a signature that fails gives the
// same text with its reason).
Status desktop_update_install(fw::App& app, const std::string& path);
// The same with the starter supplied (for tests).
Status desktop_update_install(fw::App& app, const std::string& path, const HandoverStarter& start);
// The same with the starter, the signature check and the publisher supplied (for tests).
Status desktop_update_install(fw::App& app, const std::string& path, const HandoverStarter& start,
                              const SignatureVerifier& verify, std::string_view required_publisher);

}  // namespace zelk::host
