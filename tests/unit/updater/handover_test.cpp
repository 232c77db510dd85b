/*
 * Exercises the host commands that cancel a download and hand the installer over.
 * desktop_update_install resolves the given path to its canonical form and requires it to sit
 * directly in a private update folder and to be a valid installer. It rechecks any digest the
 * download recorded, runs the publisher check when the rules ask for it, and only then calls a
 * starter with the process id and canonical path; on success the application exits with code 0.
 * Each refusal shown returns a message and leaves the application running. The provenance helpers
 * record which installer addresses came from metadata fetched over plain http.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#ifndef _WIN32
#include <pwd.h>
#endif

#include "lib/handover.hpp"
#include "platform/framework/fake/fake_app.hpp"
#include "installer_bytes.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "common/path_text.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "platform/os/os.hpp"
#include "updater/installer.hpp"
#include "updater/update_state.hpp"
#include "common/result.hpp"

namespace fs = std::filesystem;
using zelk::test::installer_bytes;
using zelk::fw::fake::FakeApp;
using zelk::fw::fake::test_context;
using zelk::test::TempDirScope;
using zelk::test::write_file;

// Cancel succeeds even with no download running. It only sets cancel_requested and leaves
// download_running false.
TEST(UpdaterHandover, CancelSetsTheFlagWithOrWithoutADownload) {
    FakeApp app{test_context()};
    app.manage(zelk::updater::UpdateState{});
    ASSERT_TRUE(zelk::host::desktop_update_cancel(app));
    EXPECT_TRUE(app.state<zelk::updater::UpdateState>()->cancel_requested->load());
    EXPECT_FALSE(app.state<zelk::updater::UpdateState>()->download_running->load());
}

// Each test starts with an update folder holding a subfolder named sub and a valid 1 MiB installer
// directly inside it.
class UpdaterInstall : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tmp.update_dir() / "sub");
        write_file(installer, installer_bytes(1048576));
    }

    // Runs the command with a recording starter.
    zelk::Status install(const std::string& path) {
        // The starter records the process id and path it is handed, so tests can see what would
        // have been started.
        return zelk::host::desktop_update_install(app, path, [this](std::uint32_t pid, const fs::path& p) {
            started_pid = pid;
            started_path = p;
            return start_result;
        });
    }

    TempDirScope tmp;
    FakeApp app{test_context()};
    fs::path installer = tmp.update_dir() / "ZelkChat-2.1-setup.exe";
    // A default-constructed Status is success, so the hand-over goes through unless a test stores
    // an error here.
    zelk::Status start_result;
    std::uint32_t started_pid = 0;
    fs::path started_path;
};

TEST_F(UpdaterInstall, ValidInstallerHandsOverAndExits) {
    ASSERT_TRUE(install(installer.string()));
    // The starter receives the running process's id and the installer path in its canonical form.
    EXPECT_EQ(started_pid, static_cast<std::uint32_t>(getpid()));
    EXPECT_EQ(started_path, fs::canonical(installer));
    EXPECT_EQ(app.exit_code(), 0);
}

TEST_F(UpdaterInstall, PathWrittenAnotherWay) {
    fs::create_symlink(tmp.update_dir(), tmp.root() / "link");
    // Three spellings of the same file: through sub and .., through a link to the folder placed
    // outside it, and with a doubled slash and a dot. Each must resolve to the one canonical path.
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
    // The working folder is restored before the check, so later tests run in the original folder
    // whatever the outcome.
    fs::current_path(old);
    EXPECT_TRUE(relative);
}

TEST_F(UpdaterInstall, Refusals) {
    write_file(tmp.update_dir() / "sub" / "ZelkChat-2.1-setup.exe", installer_bytes(1048576));
    write_file(tmp.root() / "ZelkChat-2.1-setup.exe", installer_bytes(1048576));
    write_file(tmp.update_dir() / "short.exe", installer_bytes(1048575));
    write_file(tmp.update_dir() / "nomz.exe", std::string(1048576, 'x'));
    // A file in a subfolder or outside the folder, one byte short, without MZ, or a folder all get
    // the invalid message. Only a missing file or an empty path gets the does-not-exist message.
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
    // No refusal reached the starter or made the application exit.
    EXPECT_TRUE(started_path.empty());
    EXPECT_EQ(app.exit_code(), std::nullopt);
}

TEST_F(UpdaterInstall, MissingUpdateFolder) {
    fs::remove_all(tmp.update_dir());
    // Without the folder, the refusal is the missing message, not the invalid one.
    EXPECT_EQ(install(installer.string()).error(), "安装包不存在，请重新下载");
}

TEST_F(UpdaterInstall, StarterFailureKeepsTheApplicationRunning) {
    start_result = std::unexpected(std::string("No such file or directory"));
    // The starter's own reason is appended after the failure prefix. The application stays up,
    // since exit follows only a successful start.
    EXPECT_EQ(install(installer.string()).error(), "启动安装程序失败：No such file or directory");
    EXPECT_EQ(app.exit_code(), std::nullopt);
}

#ifndef _WIN32
// Another user's folder, a folder others may write, or a link in the
// folder's place: nothing in it is ever started.
TEST_F(UpdaterInstall, AFolderThatIsNotPrivateIsNeverTrusted) {
    // Each of the three conditions is set alone and undone before the next. Each is reported as a
    // missing installer, the same as having no folder at all.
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
    // The path names the real folder, which is no longer the update folder now that a link stands
    // in its place, so the install is refused.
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
    // The link's canonical path lies outside the folder, so the installer is refused as invalid
    // even though its content is valid.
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
    // Records the installer's canonical path together with the lower-case hex SHA-256 of its
    // content.
    state.last_installer->store(std::make_shared<const zelk::updater::CheckedInstaller>(
        zelk::updater::CheckedInstaller{zelk::path_to_utf8(fs::canonical(installer)), digest}));
    app.manage(state);
    ASSERT_TRUE(install(installer.string()));

    started_path.clear();
    // Same size and MZ header but different filler, so only the digest differs, and that alone
    // refuses the start.
    write_file(installer, installer_bytes(1048576, 'y'));  // changed after the download
    EXPECT_EQ(install(installer.string()).error(), "安装包无效，请重新下载");
    EXPECT_TRUE(started_path.empty());
}

// On Linux a Windows installer cannot start: the command says so before
// anything exits, and the application keeps running.
TEST_F(UpdaterInstall, ThisSystemCannotStartAWindowsInstaller) {
    // owner_all replaces the file's mode with read, write and execute for its owner.
    fs::permissions(installer, fs::perms::owner_all);
    // No starter is passed here, so the command starts the file its own way, and that must fail
    // with a reason.
    const auto r = zelk::host::desktop_update_install(app, installer.string());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("启动安装程序失败：")) << r.error();
    EXPECT_GT(r.error().size(), std::string("启动安装程序失败：").size());
    EXPECT_EQ(app.exit_code(), std::nullopt);
}

// The publisher signature is checked before the hand-over when the metadata
// that named the installer came over plain http, and always when the build
// names a publisher; a failing check fails the command with its reason, and
// nothing is started or exits. An installer named over https with no
// publisher configured goes ahead unchecked.
TEST_F(UpdaterInstall, ThePublisherSignatureIsCheckedWhenTheRulesSaySo) {
    // The check runs whenever the name came over plain http or a publisher is configured. The
    // installer starts when the check is skipped or passes.
    const struct {
        bool named_over_http;
        std::string publisher;
        bool signature_ok;
        bool checked;  // the check runs
        bool started;
    } cases[] = {
        {false, "", false, false, true},
        {true, "", true, true, true},
        {true, "", false, true, false},
        {false, "ZelkChat Ltd", true, true, true},
        {false, "ZelkChat Ltd", false, true, false},
        {true, "ZelkChat Ltd", false, true, false},
    };
    const std::string canonical = zelk::path_to_utf8(fs::canonical(installer));
    for (const auto& c : cases) {
        zelk::updater::UpdateState state;
        state.last_installer->store(std::make_shared<const zelk::updater::CheckedInstaller>(
            zelk::updater::CheckedInstaller{canonical, "", c.named_over_http}));
        // Each case gets a fresh application, because a started case sets the exit code to 0,
        // which would otherwise carry into the next case.
        FakeApp fresh{test_context()};
        fresh.manage(state);
        started_path.clear();
        std::vector<std::pair<fs::path, std::string>> checks;
        const auto r = zelk::host::desktop_update_install(
            fresh, installer.string(),
            [this](std::uint32_t, const fs::path& p) {
                started_path = p;
                return zelk::Status{};
            },
            [&](const fs::path& p, std::string_view publisher) -> zelk::Status {
                checks.emplace_back(p, std::string(publisher));
                if (c.signature_ok) return {};
                return std::unexpected(std::string("the signature is not valid"));
            },
            c.publisher);
        const std::string label = std::to_string(c.named_over_http) + " '" + c.publisher + "'";
        EXPECT_EQ(checks.size(), c.checked ? 1u : 0u) << label;
        if (!checks.empty()) {
            EXPECT_EQ(checks[0].first, fs::canonical(installer)) << label;
            EXPECT_EQ(checks[0].second, c.publisher) << label;
        }
        if (c.started) {
            EXPECT_TRUE(r) << label << ": " << r.error();
            EXPECT_EQ(started_path, fs::canonical(installer)) << label;
            EXPECT_EQ(fresh.exit_code(), 0) << label;
        } else {
            ASSERT_FALSE(r) << label;
            // A failed check is reported with the same prefix as a failed start, followed by the
            // checker's reason.
            EXPECT_EQ(r.error(), "启动安装程序失败：the signature is not valid") << label;
            EXPECT_TRUE(started_path.empty()) << label;
            EXPECT_EQ(fresh.exit_code(), std::nullopt) << label;
        }
    }
}

// Where the installer's address came from travels with the download's record:
// only the installer recorded for that very path counts.
TEST(UpdaterProvenance, AddressesNamedOverPlainHttpAreRemembered) {
    zelk::updater::UpdateState state;
    using zelk::updater::installer_url_named_over_plain_http;
    // Nothing has been remembered yet.
    EXPECT_FALSE(installer_url_named_over_plain_http(state, "http://h/a.exe"));
    zelk::updater::remember_plain_http_installer_url(state, "http://h/a.exe");
    zelk::updater::remember_plain_http_installer_url(state, "https://h/b.exe");
    zelk::updater::remember_plain_http_installer_url(state, "http://h/a.exe");
    EXPECT_TRUE(installer_url_named_over_plain_http(state, "http://h/a.exe"));
    EXPECT_TRUE(installer_url_named_over_plain_http(state, "https://h/b.exe"));
    EXPECT_FALSE(installer_url_named_over_plain_http(state, "https://h/a.exe"));
    EXPECT_EQ(state.plain_http_installer_urls->load()->size(), 2u);

    using zelk::updater::installer_named_over_plain_http;
    // With no state, or no recorded installer, the answer is false. Once an installer is recorded,
    // only its exact path matches.
    EXPECT_FALSE(installer_named_over_plain_http(nullptr, "/u/ZelkChat-2.1-setup.exe"));
    EXPECT_FALSE(installer_named_over_plain_http(&state, "/u/ZelkChat-2.1-setup.exe"));
    state.last_installer->store(std::make_shared<const zelk::updater::CheckedInstaller>(
        zelk::updater::CheckedInstaller{"/u/ZelkChat-2.1-setup.exe", "", true}));
    EXPECT_TRUE(installer_named_over_plain_http(&state, "/u/ZelkChat-2.1-setup.exe"));
    EXPECT_FALSE(installer_named_over_plain_http(&state, "/u/ZelkChat-2.2-setup.exe"));
}

#ifndef _WIN32
// Nothing this system can start carries a publisher signature: the check
// fails with a reason, whatever publisher is asked for.
TEST(UpdaterSignature, TheLinuxCheckFailsWithAReason) {
    for (const std::string_view publisher : {std::string_view{}, std::string_view{"ZelkChat Ltd"}}) {
        // On this system the check fails for any file and any publisher, always with a non-empty
        // reason.
        const auto r = zelk::os::verify_installer_signature("/bin/sh", publisher);
        ASSERT_FALSE(r);
        EXPECT_FALSE(r.error().empty());
    }
}
#endif
