#include "lib/handover.hpp"

#include "common/path_text.hpp"
#include "common/text.hpp"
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

std::expected<std::filesystem::path, std::string> installer_for_handover(const std::string& path,
                                                                         const updater::UpdateState* state) {
    // Only a folder that passes the private-folder check is looked into; any
    // other folder counts as missing.
    const auto location = updater::update_dir();
    if (!location) return std::unexpected(std::string(kMissing));
    const auto dir = os::PrivateDir::open(*location, false);
    if (!dir) return std::unexpected(std::string(kMissing));
    const auto folder = dir->canonical();
    if (!folder) return std::unexpected(std::string(kMissing));
    const auto installer = os::canonical_path(path_from_utf8(path));
    if (!installer) return std::unexpected(std::string(kMissing));
    if (!installer->has_parent_path() || installer->parent_path() != *folder)
        return std::unexpected(std::string(kInvalid));
    // The file is read through the checked folder, never through a link.
    const auto file = dir->open_read(path_to_utf8(installer->filename()));
    if (!file || !updater::is_valid_installer(file->get())) return std::unexpected(std::string(kInvalid));
    // The digest the download checked must still hold.
    if (state && state->last_installer) {
        const auto checked = state->last_installer->load();
        if (checked && !checked->sha256.empty() && checked->path == utf8_lossy(path_to_utf8(*installer))) {
            const auto digest = updater::file_sha256(file->get());
            if (!digest || *digest != checked->sha256) return std::unexpected(std::string(kInvalid));
        }
    }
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
    const auto state = app.state<updater::UpdateState>();
    const auto installer = installer_for_handover(path, state.get());
    if (!installer) return std::unexpected(installer.error());
    if (auto started = start(os::current_pid(), *installer); !started)
        return std::unexpected(std::string(kCannotStart) + started.error());
    app.exit(0);
    return {};
}

}  // namespace zelk
