/*
 * Downloads an installer into the private update folder and returns its path as text.
 * prepare_download_request checks the address and digest; start_update_download lets one download
 * run at a time through the shared download_running flag; download_installer reuses a valid
 * installer already in place or streams the body into a partial file through head and data
 * callbacks, checks size, digest and installer format, then renames it into place. Each success
 * records the path, digest and plain-http origin in UpdateState for the hand-over;
 * cancel_requested is polled during the transfer, and progress events go out at most every 100 ms.
 */
#include "updater/download.hpp"

#include <chrono>
#include <memory>
#include <system_error>
#include <vector>

#include "common/path_text.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "platform/os/os.hpp"
#include "updater/folder.hpp"
#include "updater/version.hpp"

namespace zelk::updater {

namespace fs = std::filesystem;

namespace {

// Texts shown to the page; those used through with_detail get the system or transfer detail
// appended.
constexpr std::string_view kBadAddress = "安装包地址无效";
constexpr std::string_view kAlreadyRunning = "已经在下载更新了";
constexpr std::string_view kTaskFailed = "下载任务失败：";
constexpr std::string_view kCannotCreateDir = "无法创建更新目录：";
constexpr std::string_view kRequestFailed = "下载失败：";
constexpr std::string_view kCannotCreateFile = "无法写入安装包：";
constexpr std::string_view kCancelled = "已取消下载";
constexpr std::string_view kInterrupted = "下载中断：";
constexpr std::string_view kWriteFailed = "保存安装包失败：";
constexpr std::string_view kIncomplete = "安装包下载不完整，请重试";
constexpr std::string_view kDigestMismatch = "安装包校验失败，请重新下载";
constexpr std::string_view kNotInstaller = "下载到的文件不是有效的安装包";
constexpr std::string_view kCannotPlace = "准备安装包失败：";

constexpr auto kProgressSpacing = std::chrono::milliseconds(100);

std::string with_detail(std::string_view fixed, std::string_view detail) {
    std::string text(fixed);
    text += detail;
    return text;
}

// The running digest of a download.
class Sha256 {
public:
    void update(const void* data, std::size_t size) {
        digest_.update(std::span(static_cast<const std::uint8_t*>(data), size));
    }
    // Lower-case hex, or empty when the digest could not be made.
    std::string finish() {
        // A failed digest gives an empty string, which never equals a 64-digit expected digest.
        const auto out = digest_.finish();
        return out ? hex_encode_lower(*out) : std::string();
    }

private:
    zelk::Sha256 digest_;
};

// An empty string passes; callers check the length separately.
bool is_hex_lower(std::string_view s) {
    for (const char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Records what the hand-over may start, the digest it must still have and
// whether its address came from metadata over plain http.
void record_installer(const UpdateState& state, const os::PrivateDir& dir, const std::string& name,
                      const std::optional<std::string>& sha256, const std::string& url) {
    // Without a last_installer slot nothing is recorded.
    if (!state.last_installer) return;
    const auto folder = dir.canonical();
    // Without a canonical folder nothing is recorded, and the caller still returns the installer's
    // path.
    if (!folder) return;
    // The stored path joins the canonical folder and the file name, turned into UTF-8 lossily; a
    // missing digest is stored as an empty string.
    state.last_installer->store(std::make_shared<const CheckedInstaller>(
        CheckedInstaller{utf8_lossy(path_to_utf8(*folder / path_from_utf8(name))), sha256.value_or(std::string()),
                         installer_url_named_over_plain_http(state, url)}));
}

}  // namespace

fw::Json update_progress_json(const UpdateProgress& p) {
    fw::Json j = fw::Json::object();
    j["downloaded"] = p.downloaded;
    // An unknown length is sent as null.
    j["total"] = p.total ? fw::Json(*p.total) : fw::Json(nullptr);
    return j;
}

std::optional<std::string> normalize_sha256(std::string_view sha256) {
    std::string digest = ascii_lower(trim_unicode_white_space(sha256));
    // Only exactly 64 hex digits pass after trimming and lowering; 63 digits or a 'g' give
    // nullopt.
    if (digest.size() != 64 || !is_hex_lower(digest)) return std::nullopt;
    return digest;
}

Result<DownloadRequest> prepare_download_request(std::string_view url, std::string version,
                                                 const std::optional<std::string>& sha256,
                                                 std::optional<std::uint64_t> expected_size) {
    const std::string_view trimmed = trim_unicode_white_space(url);
    if (!is_web_address(trimmed)) return std::unexpected(std::string(kBadAddress));
    const bool https = trimmed.starts_with("https://");
    // A malformed digest becomes nullopt instead of an error, so an https request still goes ahead
    // without a digest.
    std::optional<std::string> digest = sha256 ? normalize_sha256(*sha256) : std::nullopt;
    // Anyone on the path of a plain http transfer could swap the installer;
    // only a digest the page already holds makes such an address safe.
    if (!https && !digest) return std::unexpected(std::string(kBadAddress));
    return DownloadRequest{std::string(trimmed), std::move(version), std::move(digest), expected_size};
}

Result<std::string> download_installer(const DownloadRequest& request, const UpdateState& state,
                                       const std::function<void(const fw::Json&)>& emit,
                                       const http::Options& options) {
    const std::string installer = installer_file_name(request.version);
    const std::string partial = partial_installer_file_name(request.version);
    // The flag is shared through a pointer, so a cancel set elsewhere while the job runs is seen
    // by on_data.
    const std::shared_ptr<std::atomic<bool>> cancel = state.cancel_requested;
    const auto folder = update_dir();
    if (!folder) return std::unexpected(with_detail(kCannotCreateDir, folder.error()));
    const auto installer_text = [&] { return utf8_lossy(path_to_utf8(*folder / path_from_utf8(installer))); };

    // An installer already in place is taken as it is, or once its digest
    // matches; only ever from a folder that passes the private-folder check.
    if (auto existing = os::PrivateDir::open(*folder, false)) {
        // Reached only when the folder opened without being created; a file that is not a valid
        // installer falls through to a fresh download.
        if (auto file = existing->open_read(installer); file && is_valid_installer(file->get())) {
            if (!request.sha256) {
                record_installer(state, *existing, installer, std::nullopt, request.url);
                return installer_text();
            }
            // With a digest, the existing file is reused only on an exact match; a mismatch or a
            // failed hash leads to its removal.
            if (const auto digest = file_sha256(file->get()); digest && *digest == *request.sha256) {
                record_installer(state, *existing, installer, request.sha256, request.url);
                return installer_text();
            }
            // The read handle is closed before the stale installer is removed, so the download
            // below starts without it.
            file->reset();
            (void)existing->remove(installer);
        }
    }

    // Any partial file left by an earlier attempt is removed next, so create_new in on_head can
    // make it anew.
    auto dir = os::PrivateDir::open(*folder, true);
    if (!dir) return std::unexpected(with_detail(kCannotCreateDir, dir.error()));
    (void)dir->remove(partial);

    os::NewFile file;
    // head_seen tells a failure before any response apart from one during the body.
    bool head_seen = false;
    std::optional<std::string> failure;  // set by a callback that stopped the transfer
    std::optional<std::uint64_t> total;
    std::uint64_t downloaded = 0;
    Sha256 digest;
    // Starting a second in the past makes the first chunk send progress at once.
    auto last_event = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    // A lost progress event never stops the download.
    const auto report = [&] {
        try {
            emit(update_progress_json(UpdateProgress{downloaded, total}));
        } catch (const std::exception&) {}
    };
    // Removes the partial file and returns the error; used for failures once the partial file may
    // exist.
    const auto discard = [&](std::string message) {
        (void)dir->remove(partial);
        return std::unexpected(std::move(message));
    };

    // Runs when the response head arrives; the partial file is created only here, so a request
    // that fails outright leaves no file.
    const auto on_head = [&](const http::Head& head) {
        head_seen = true;
        // The Content-Length, if any, becomes the total checked after the body ends.
        total = head.content_length();
        auto created = dir->create_new(partial);
        if (!created) {
            failure = with_detail(kCannotCreateFile, created.error());
            return false;
        }
        file = std::move(*created);
        return true;
    };
    const auto on_data = [&](std::span<const std::uint8_t> chunk) {
        // Cancellation is checked before each chunk is written, so at most the chunk in hand is
        // dropped.
        if (cancel->load()) {
            failure = std::string(kCancelled);
            return false;
        }
        // More than the page expects can never become a complete installer.
        if (request.expected_size && chunk.size() > *request.expected_size - downloaded) {
            report();  // the body ends here, so its final count goes out
            failure = std::string(kIncomplete);
            return false;
        }
        // Each chunk is written, hashed and counted in that order; a failed write stops the
        // transfer before the count moves.
        if (auto written = file.write_all(chunk); !written) {
            failure = with_detail(kWriteFailed, written.error());
            return false;
        }
        digest.update(chunk.data(), chunk.size());
        downloaded += chunk.size();
        const auto now = std::chrono::steady_clock::now();
        // Events are spaced at least 100 ms apart; the final count is sent once the body has
        // ended.
        if (now - last_event >= kProgressSpacing) {
            last_event = now;
            report();
        }
        return true;
    };

    http::Options settings = options;
    settings.keep_https = true;
    // keep_https is forced on, as in the check, so an https download cannot be redirected to plain
    // http.
    const auto fetched = http::get(request.url, on_head, on_data, settings);
    if (!fetched) {
        // With no head, no partial file was ever created, so nothing needs removing.
        if (!head_seen) return std::unexpected(with_detail(kRequestFailed, fetched.error().message));
        const bool created = file.is_open();
        (void)file.close();
        // A callback's own reason wins over the transport error, so a cancel is reported instead
        // of the aborted transfer it caused.
        std::string message = failure ? *failure : with_detail(kInterrupted, fetched.error().message);
        // on_head can fail before creating the file; then only the message is returned.
        if (!created) return std::unexpected(std::move(message));
        return discard(std::move(message));
    }
    // The end of the body is one more read, and cancellation is looked at before it.
    if (cancel->load()) {
        (void)file.close();
        return discard(std::string(kCancelled));
    }

    // The final count always goes out before the checks, even when they then reject the file.
    report();
    if (auto closed = file.close(); !closed) return discard(with_detail(kWriteFailed, closed.error()));
    // Both the server's Content-Length and the page's expected size must equal the bytes received:
    // a 1000-byte head with 999 bytes read is incomplete.
    if ((total && *total != downloaded) || (request.expected_size && *request.expected_size != downloaded))
        return discard(std::string(kIncomplete));
    // Both sides are lower-case hex, so a plain string comparison decides.
    if (request.sha256 && digest.finish() != *request.sha256) return discard(std::string(kDigestMismatch));
    {
        // The partial file is reopened and checked as an installer before it takes the final name;
        // the block closes it before the rename.
        auto written = dir->open_read(partial);
        if (!written || !is_valid_installer(written->get())) return discard(std::string(kNotInstaller));
    }

    (void)dir->remove(installer);
    // The old installer was removed just before, so the rename puts the new one in its place; a
    // failed rename returns without removing the partial file.
    if (auto placed = dir->rename(partial, installer); !placed)
        return std::unexpected(with_detail(kCannotPlace, placed.error()));
    // Recorded only after the rename, so the stored path names the verified file.
    record_installer(state, *dir, installer, request.sha256, request.url);
    return installer_text();
}

void start_update_download(const UpdateState& state, std::string url, std::string version,
                           std::optional<std::string> sha256, std::optional<std::uint64_t> expected_size,
                           const BlockingSpawner& spawn_blocking, std::function<void(const fw::Json&)> emit,
                           http::Options options, fw::Resolver resolver) {
    // Bad input is rejected at once, before the running flag is touched.
    auto request = prepare_download_request(url, std::move(version), sha256, expected_size);
    if (!request) {
        resolver.reject(fw::Json(request.error()));
        return;
    }
    // exchange sets the flag and returns its previous value, so of two concurrent calls only one
    // sees false and goes on.
    if (state.download_running->exchange(true)) {
        resolver.reject(fw::Json(std::string(kAlreadyRunning)));
        return;
    }
    // A cancel left over from an earlier download is cleared before the new one starts.
    state.cancel_requested->store(false);

    // The running flag is cleared before the promise settles, whether or not
    // the job ran.
    auto running = state.download_running;
    fw::run_blocking(
        spawn_blocking, std::move(resolver),
        [running, state, request = std::move(*request), emit = std::move(emit),
         options = std::move(options)]() -> fw::BlockingOutcome {
            auto outcome = download_installer(request, state, emit, options);
            // Cleared before the outcome is returned, so a new download can start as soon as the
            // page sees this one settle.
            running->store(false);
            if (!outcome) return std::unexpected(outcome.error());
            return fw::Json(*outcome);
        },
        [running](std::string_view reason) -> fw::BlockingOutcome {
            // The rejection path clears the flag too, so a job that never ran does not block later
            // downloads.
            running->store(false);
            return std::unexpected(with_detail(kTaskFailed, reason));
        });
}

void desktop_update_download(fw::App& app, std::string url, std::string version, std::optional<std::string> sha256,
                             std::optional<std::uint64_t> expected_size, fw::Resolver resolver) {
    // Without a registered UpdateState there are no shared flags, so the command is rejected.
    const std::shared_ptr<UpdateState> state = app.state<UpdateState>();
    if (!state) {
        resolver.reject(fw::Json(with_detail(kTaskFailed, "the update state is not registered")));
        return;
    }
    // The spawner and emitter hold a raw pointer to app, so app must outlive the download job.
    fw::App* application = &app;
    start_update_download(
        *state, std::move(url), std::move(version), std::move(sha256), expected_size,
        [application](std::function<void()> work) { application->spawn_blocking(std::move(work)); },
        [application](const fw::Json& payload) { (void)application->emit(kUpdateProgressEvent, payload); },
        http::Options{}, std::move(resolver));
}

}  // namespace zelk::updater
