#include <gtest/gtest.h>

#include <unistd.h>
#ifndef _WIN32
#include <pwd.h>
#endif

#include "lib/handover.hpp"
#include "platform/framework/fake/fake_app.hpp"
#include "temp_folder.hpp"
#include "common/path_text.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "updater/update_state.hpp"

namespace fs = std::filesystem;
using zelk::test::installer_bytes;
using zelk::fw::fake::FakeApp;
using zelk::fw::fake::test_context;
using zelk::test::TempDirScope;
using zelk::test::write_file;

TEST(UpdaterHandover, CancelSetsTheFlagWithOrWithoutADownload) {
    FakeApp app{test_context()};
    app.manage(zelk::updater::UpdateState{});
    ASSERT_TRUE(zelk::desktop_update_cancel(app));
    EXPECT_TRUE(app.state<zelk::updater::UpdateState>()->cancel_requested->load());
    EXPECT_FALSE(app.state<zelk::updater::UpdateState>()->download_running->load());
}

class UpdaterInstall : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tmp.update_dir() / "sub");
        write_file(installer, installer_bytes(1048576));
    }

    // Runs the command with a recording starter.
    std::expected<void, std::string> install(const std::string& path) {
        return zelk::desktop_update_install(app, path, [this](std::uint32_t pid, const fs::path& p) {
            started_pid = pid;
            started_path = p;
            return start_result;
        });
    }

    TempDirScope tmp;
    FakeApp app{test_context()};
    fs::path installer = tmp.update_dir() / "ZelkChat-2.1-setup.exe";
    std::expected<void, std::string> start_result;
    std::uint32_t started_pid = 0;
    fs::path started_path;
};

TEST_F(UpdaterInstall, ValidInstallerHandsOverAndExits) {
    ASSERT_TRUE(install(installer.string()));
    EXPECT_EQ(started_pid, static_cast<std::uint32_t>(getpid()));
    EXPECT_EQ(started_path, fs::canonical(installer));
    EXPECT_EQ(app.exit_code(), 0);
}

TEST_F(UpdaterInstall, PathWrittenAnotherWay) {
    fs::create_symlink(tmp.update_dir(), tmp.root() / "link");
    const std::string forms[] = {
        (tmp.update_dir() / "sub" / ".." / "ZelkChat-2.1-setup.exe").string(),
        (tmp.root() / "link" / "ZelkChat-2.1-setup.exe").string(),
        tmp.update_dir().string() + "//./ZelkChat-2.1-setup.exe",
    };
    for (const auto& form : forms) {
        started_path.clear();
        ASSERT_TRUE(install(form)) << form;
        EXPECT_EQ(started_path, fs::canonical(installer)) << form;
    }
    // relative to the working folder
    const fs::path old = fs::current_path();
    fs::current_path(tmp.root());
    const auto relative = install("ZelkChatUpdate/ZelkChat-2.1-setup.exe");
    fs::current_path(old);
    EXPECT_TRUE(relative);
}

TEST_F(UpdaterInstall, Refusals) {
    write_file(tmp.update_dir() / "sub" / "ZelkChat-2.1-setup.exe", installer_bytes(1048576));
    write_file(tmp.root() / "ZelkChat-2.1-setup.exe", installer_bytes(1048576));
    write_file(tmp.update_dir() / "short.exe", installer_bytes(1048575));
    write_file(tmp.update_dir() / "nomz.exe", std::string(1048576, 'x'));
    const struct {
        fs::path path;
        const char* error;
    } cases[] = {
        {tmp.update_dir() / "sub" / "ZelkChat-2.1-setup.exe", "安装包无效，请重新下载"},
        {tmp.root() / "ZelkChat-2.1-setup.exe", "安装包无效，请重新下载"},
        {tmp.update_dir() / "short.exe", "安装包无效，请重新下载"},
        {tmp.update_dir() / "nomz.exe", "安装包无效，请重新下载"},
        {tmp.update_dir() / "sub", "安装包无效，请重新下载"},
        {tmp.update_dir(), "安装包无效，请重新下载"},
        {tmp.update_dir() / "missing.exe", "安装包不存在，请重新下载"},
        {"", "安装包不存在，请重新下载"},
    };
    for (const auto& c : cases) {
        const auto r = install(c.path.string());
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), c.error) << c.path;
    }
    EXPECT_TRUE(started_path.empty());
    EXPECT_EQ(app.exit_code(), std::nullopt);
}

TEST_F(UpdaterInstall, MissingUpdateFolder) {
    fs::remove_all(tmp.update_dir());
    EXPECT_EQ(install(installer.string()).error(), "安装包不存在，请重新下载");
}

TEST_F(UpdaterInstall, StarterFailureKeepsTheApplicationRunning) {
    start_result = std::unexpected(std::string("No such file or directory"));
    EXPECT_EQ(install(installer.string()).error(), "启动安装程序失败：No such file or directory");
    EXPECT_EQ(app.exit_code(), std::nullopt);
}

#ifndef _WIN32
// Another user's folder, a folder others may write, or a link in the
// folder's place: nothing in it is ever started.
TEST_F(UpdaterInstall, AFolderThatIsNotPrivateIsNeverTrusted) {
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::chown(tmp.update_dir().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    EXPECT_EQ(install(installer.string()).error(), "安装包不存在，请重新下载");
    ASSERT_EQ(::chown(tmp.update_dir().c_str(), getuid(), getgid()), 0);

    fs::permissions(tmp.update_dir(), fs::perms::group_write, fs::perm_options::add);
    EXPECT_EQ(install(installer.string()).error(), "安装包不存在，请重新下载");
    fs::permissions(tmp.update_dir(), fs::perms::group_write, fs::perm_options::remove);

    const fs::path real = tmp.root() / "real";
    fs::rename(tmp.update_dir(), real);
    fs::create_directory_symlink(real, tmp.update_dir());
    EXPECT_EQ(install((real / "ZelkChat-2.1-setup.exe").string()).error(), "安装包不存在，请重新下载");
    EXPECT_TRUE(started_path.empty());
    EXPECT_EQ(app.exit_code(), std::nullopt);
}
#endif

// A link in the folder to a valid installer elsewhere resolves outside it.
TEST_F(UpdaterInstall, ALinkInTheFolderIsNotAnInstaller) {
    const fs::path outside = tmp.root() / "outside.exe";
    write_file(outside, installer_bytes(1048576));
    fs::create_symlink(outside, tmp.update_dir() / "ZelkChat-2.2-setup.exe");
    EXPECT_EQ(install((tmp.update_dir() / "ZelkChat-2.2-setup.exe").string()).error(), "安装包无效，请重新下载");
    EXPECT_TRUE(started_path.empty());
}

// The digest the download checked is checked again right before the start.
TEST_F(UpdaterInstall, TheDownloadsDigestMustStillHold) {
    const std::string content = installer_bytes(1048576);
    const auto out = zelk::sha256(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    ASSERT_TRUE(out);
    const std::string digest = zelk::hex_encode_lower(*out);
    zelk::updater::UpdateState state;
    state.last_installer->store(std::make_shared<const zelk::updater::CheckedInstaller>(
        zelk::updater::CheckedInstaller{zelk::path_to_utf8(fs::canonical(installer)), digest}));
    app.manage(state);
    ASSERT_TRUE(install(installer.string()));

    started_path.clear();
    write_file(installer, installer_bytes(1048576, 'y'));  // changed after the download
    EXPECT_EQ(install(installer.string()).error(), "安装包无效，请重新下载");
    EXPECT_TRUE(started_path.empty());
}

// On Linux a Windows installer cannot start: the command says so before
// anything exits, and the application keeps running.
TEST_F(UpdaterInstall, ThisSystemCannotStartAWindowsInstaller) {
    fs::permissions(installer, fs::perms::owner_all);
    const auto r = zelk::desktop_update_install(app, installer.string());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("启动安装程序失败：")) << r.error();
    EXPECT_GT(r.error().size(), std::string("启动安装程序失败：").size());
    EXPECT_EQ(app.exit_code(), std::nullopt);
}
