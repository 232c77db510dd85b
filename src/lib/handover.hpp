// The update commands of the main thread: cancel a running installer
// download, and hand over to a downloaded installer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/framework/framework.hpp"
#include "updater/update_state.hpp"

namespace zelk {

// Starts the waiter that runs the installer once this process has ended.
using HandoverStarter =
    std::function<std::expected<void, std::string>(std::uint32_t pid, const std::filesystem::path& installer)>;

// The checks of the hand-over, made right before it starts: the canonical
// path of an existing valid installer directly inside the canonical update
// folder, which must pass the private-folder check (os::PrivateDir), and,
// when the download that returned this path had a digest, still matching
// that digest; or the page's text.
std::expected<std::filesystem::path, std::string> installer_for_handover(const std::string& path,
                                                                         const updater::UpdateState* state);

// Main thread. Sets cancel_requested; never fails.
std::expected<void, std::string> desktop_update_cancel(fw::App& app);

// Main thread. Checks `path`, starts the hand-over without waiting for it and
// asks the application to exit with code 0. Nothing is started, and the
// application keeps running, when a check fails or the system cannot start
// the installer (on Linux: any Windows installer, "启动安装程序失败：…").
std::expected<void, std::string> desktop_update_install(fw::App& app, const std::string& path);
std::expected<void, std::string> desktop_update_install(fw::App& app, const std::string& path,
                                                        const HandoverStarter& start);

}  // namespace zelk
