#include "updater/download.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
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

std::string errno_text(int err) { return std::system_category().message(err); }

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Closes the file and reports whether everything written reached it.
bool close_file(File& file) {
    std::FILE* f = file.release();
    return f == nullptr || std::fclose(f) == 0;
}

// The running digest of a download.
class Sha256 {
public:
    void update(const void* data, std::size_t size) {
        digest_.update(std::span(static_cast<const std::uint8_t*>(data), size));
    }
    // Lower-case hex, or empty when the digest could not be made.
    std::string finish() {
        const auto out = digest_.finish();
        return out ? hex_encode_lower(*out) : std::string();
    }

private:
    zelk::Sha256 digest_;
};

// The SHA-256 of a whole file in reads of 64 KiB; nothing when it cannot be read.
std::optional<std::string> file_sha256(const fs::path& path) {
    File file(os::open_file(path, "rb"));
    if (!file) return std::nullopt;
    std::vector<unsigned char> buffer(kDownloadBufferSize);
    Sha256 digest;
    for (;;) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (n > 0) digest.update(buffer.data(), n);
        if (n < buffer.size()) {
            if (std::ferror(file.get())) return std::nullopt;
            break;
        }
    }
    std::string hex = digest.finish();
    if (hex.empty()) return std::nullopt;
    return hex;
}

bool is_hex_lower(std::string_view s) {
    for (const char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

std::string serialize_update_progress(const UpdateProgress& p) {
    std::string out = "{\"downloaded\":" + std::to_string(p.downloaded) + ",\"total\":";
    out += p.total ? std::to_string(*p.total) : "null";
    out += '}';
    return out;
}

nlohmann::json update_progress_json(const UpdateProgress& p) {
    nlohmann::json j = nlohmann::json::object();
    j["downloaded"] = p.downloaded;
    j["total"] = p.total ? nlohmann::json(*p.total) : nlohmann::json(nullptr);
    return j;
}

std::optional<std::string> normalize_sha256(std::string_view sha256) {
    std::string digest = ascii_lower(trim_unicode_white_space(sha256));
    if (digest.size() != 64 || !is_hex_lower(digest)) return std::nullopt;
    return digest;
}

Result<DownloadRequest> prepare_download_request(std::string_view url, std::string version,
                                                 const std::optional<std::string>& sha256,
                                                 std::optional<std::uint64_t> expected_size) {
    const std::string_view trimmed = trim_unicode_white_space(url);
    const bool https = trimmed.starts_with("https://");
    if (!https && !trimmed.starts_with("http://")) return std::unexpected(std::string(kBadAddress));
    std::optional<std::string> digest = sha256 ? normalize_sha256(*sha256) : std::nullopt;
    // Anyone on the path of a plain http transfer could swap the installer;
    // only a digest the page already holds makes such an address safe.
    if (!https && !digest) return std::unexpected(std::string(kBadAddress));
    return DownloadRequest{std::string(trimmed), std::move(version), std::move(digest), expected_size};
}

std::optional<std::uint64_t> parse_content_length(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    return parse_decimal_u64(text);
}

bool is_valid_installer(const fs::path& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec || size < kMinInstallerSize) return false;
    File file(os::open_file(path, "rb"));
    if (!file) return false;
    unsigned char head[2] = {0, 0};
    if (std::fread(head, 1, 2, file.get()) != 2) return false;
    return head[0] == 'M' && head[1] == 'Z';
}

std::unexpected<std::string> discard_partial_installer(const fs::path& partial, std::string message) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    return std::unexpected(std::move(message));
}

Result<std::string> download_installer(const DownloadRequest& request, const UpdateState& state,
                                       const std::function<void(const nlohmann::json&)>& emit,
                                       const http::Options& options) {
    const fs::path installer = installer_path(request.version);
    const fs::path partial = partial_installer_path(request.version);
    const std::shared_ptr<std::atomic<bool>> cancel = state.cancel_requested;
    std::error_code ec;

    // An installer already in place is taken as it is, or once its digest matches.
    if (is_valid_installer(installer)) {
        if (!request.sha256) return utf8_lossy(path_to_utf8(installer));
        if (const auto digest = file_sha256(installer); digest && *digest == *request.sha256)
            return utf8_lossy(path_to_utf8(installer));
        fs::remove(installer, ec);
    }

    fs::create_directories(update_dir(), ec);
    if (ec) return std::unexpected(with_detail(kCannotCreateDir, ec.message()));
    fs::remove(partial, ec);

    File file;
    bool head_seen = false;
    std::optional<std::string> failure;  // set by a callback that stopped the transfer
    std::optional<std::uint64_t> total;
    std::uint64_t downloaded = 0;
    Sha256 digest;
    auto last_event = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    // A lost progress event never stops the download.
    const auto report = [&] {
        try {
            emit(update_progress_json(UpdateProgress{downloaded, total}));
        } catch (const std::exception&) {
        }
    };

    const auto on_head = [&](const http::Head& head) {
        head_seen = true;
        if (const auto length = head.header("content-length")) total = parse_content_length(*length);
        file.reset(os::open_file(partial, "wb"));
        if (!file) {
            failure = with_detail(kCannotCreateFile, errno_text(errno));
            return false;
        }
        std::setvbuf(file.get(), nullptr, _IONBF, 0);  // each chunk goes straight to the file
        return true;
    };
    const auto on_data = [&](std::span<const std::uint8_t> chunk) {
        if (cancel->load()) {
            failure = std::string(kCancelled);
            return false;
        }
        if (std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size()) {
            failure = with_detail(kWriteFailed, errno_text(errno));
            return false;
        }
        digest.update(chunk.data(), chunk.size());
        downloaded += chunk.size();
        const auto now = std::chrono::steady_clock::now();
        if (now - last_event >= kProgressSpacing) {
            last_event = now;
            report();
        }
        return true;
    };

    const auto fetched = http::get(request.url, on_head, on_data, options);
    if (!fetched) {
        if (!head_seen) return std::unexpected(with_detail(kRequestFailed, fetched.error().message));
        const bool created = file != nullptr;
        close_file(file);
        std::string message = failure ? *failure : with_detail(kInterrupted, fetched.error().message);
        if (!created) return std::unexpected(std::move(message));
        return discard_partial_installer(partial, std::move(message));
    }
    // The end of the body is one more read, and cancellation is looked at before it.
    if (cancel->load()) {
        close_file(file);
        return discard_partial_installer(partial, std::string(kCancelled));
    }

    report();
    if (!close_file(file)) return discard_partial_installer(partial, with_detail(kWriteFailed, errno_text(errno)));
    if ((total && *total != downloaded) || (request.expected_size && *request.expected_size != downloaded))
        return discard_partial_installer(partial, std::string(kIncomplete));
    if (request.sha256 && digest.finish() != *request.sha256)
        return discard_partial_installer(partial, std::string(kDigestMismatch));
    if (!is_valid_installer(partial)) return discard_partial_installer(partial, std::string(kNotInstaller));

    fs::remove(installer, ec);
    fs::rename(partial, installer, ec);
    if (ec) return std::unexpected(with_detail(kCannotPlace, ec.message()));
    return utf8_lossy(path_to_utf8(installer));
}

void start_update_download(const UpdateState& state, std::string url, std::string version,
                           std::optional<std::string> sha256, std::optional<std::uint64_t> expected_size,
                           const BlockingSpawner& spawn_blocking, std::function<void(const nlohmann::json&)> emit,
                           http::Options options, fw::Resolver resolver) {
    auto request = prepare_download_request(url, std::move(version), sha256, expected_size);
    if (!request) {
        resolver.reject(nlohmann::json(request.error()));
        return;
    }
    if (state.download_running->exchange(true)) {
        resolver.reject(nlohmann::json(std::string(kAlreadyRunning)));
        return;
    }
    state.cancel_requested->store(false);

    // Owns the running flag until the job has ended. If the job never
    // returns (it threw, or the pool dropped it), the flag is cleared and the
    // promise rejected when the last copy of the job goes away.
    struct Job {
        Job(std::shared_ptr<std::atomic<bool>> r, fw::Resolver res) : running(std::move(r)), resolver(std::move(res)) {}
        ~Job() {
            if (settled) return;
            running->store(false);
            resolver.reject(nlohmann::json(with_detail(kTaskFailed, "the download task ended without a result")));
        }
        void settle(const Result<std::string>& outcome) {
            running->store(false);
            settled = true;
            resolver.settle_from(outcome);
        }
        std::shared_ptr<std::atomic<bool>> running;
        fw::Resolver resolver;
        bool settled = false;
    };
    auto job = std::make_shared<Job>(state.download_running, std::move(resolver));
    try {
        spawn_blocking([job, state, request = std::move(*request), emit = std::move(emit), options = std::move(options)] {
            Result<std::string> outcome;
            try {
                outcome = download_installer(request, state, emit, options);
            } catch (const std::exception& e) {
                outcome = std::unexpected(with_detail(kTaskFailed, e.what()));
            }
            job->settle(outcome);
        });
    } catch (const std::exception& e) {
        job->settle(std::unexpected(with_detail(kTaskFailed, e.what())));
    }
}

void desktop_update_download(fw::App& app, std::string url, std::string version, std::optional<std::string> sha256,
                             std::optional<std::uint64_t> expected_size, fw::Resolver resolver) {
    const std::shared_ptr<UpdateState> state = app.state<UpdateState>();
    if (!state) {
        resolver.reject(nlohmann::json(with_detail(kTaskFailed, "the update state is not registered")));
        return;
    }
    fw::App* application = &app;
    start_update_download(
        *state, std::move(url), std::move(version), std::move(sha256), expected_size,
        [application](std::function<void()> work) { application->spawn_blocking(std::move(work)); },
        [application](const nlohmann::json& payload) { (void)application->emit(kUpdateProgressEvent, payload); },
        http::Options{}, std::move(resolver));
}

}  // namespace zelk::updater
