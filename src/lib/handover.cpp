#include "lib/handover.hpp"

#include "common/path_text.hpp"
#include "platform/os/os.hpp"
#include "updater/download.hpp"
#include "updater/folder.hpp"
#include "updater/update_state.hpp"

namespace zelk {

namespace {

constexpr std::string_view kMissing = "安装包不存在，请重新下载";
constexpr std::string_view kInvalid = "安装包无效，请重新下载";
constexpr std::string_view kCannotStart = "启动安装程序失败：";

}  // namespace

std::expected<std::filesystem::path, std::string> installer_for_handover(const std::string& path) {
    const auto folder = os::canonical_path(updater::update_dir());
    if (!folder) return std::unexpected(std::string(kMissing));
    const auto installer = os::canonical_path(path_from_utf8(path));
    if (!installer) return std::unexpected(std::string(kMissing));
    if (!installer->has_parent_path() || installer->parent_path() != *folder)
        return std::unexpected(std::string(kInvalid));
    if (!updater::is_valid_installer(*installer)) return std::unexpected(std::string(kInvalid));
    return *installer;
}

std::expected<void, std::string> desktop_update_cancel(fw::App& app) {
    if (const auto state = app.state<updater::UpdateState>()) state->cancel_requested->store(true);
    return {};
}

std::expected<void, std::string> desktop_update_install(fw::App& app, const std::string& path) {
    return desktop_update_install(app, path, [](std::uint32_t pid, const std::filesystem::path& installer) {
        return os::start_installer_handover(pid, installer);
    });
}

std::expected<void, std::string> desktop_update_install(fw::App& app, const std::string& path,
                                                        const HandoverStarter& start) {
    const auto installer = installer_for_handover(path);
    if (!installer) return std::unexpected(installer.error());
    if (auto started = start(os::current_pid(), *installer); !started)
        return std::unexpected(std::string(kCannotStart) + started.error());
    app.exit(0);
    return {};
}

}  // namespace zelk
