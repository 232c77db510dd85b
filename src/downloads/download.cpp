// The download worker and the download command.
#include "downloads/download.hpp"

#include <system_error>

#include "common/errno_text.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "downloads/file_names.hpp"
#include "platform/framework/blocking.hpp"
#include "platform/os/os.hpp"

namespace fs = std::filesystem;

namespace zelk::downloads {

namespace {

using Clock = std::chrono::steady_clock;

// The longest file name the folder takes, in bytes, less the room for a
// counter " (9999)" and the partial suffix.
constexpr std::size_t kNameMaxBytes = 255 - 7 - kPartialSuffix.size();

fs::path partial_of(const fs::path& final_path) {
    fs::path p = final_path;
    p += std::string(kPartialSuffix);
    return p;
}

struct Reserved {
    fs::path final_path;
    fs::path partial;
};

// Creates the partial file of the first free candidate, exclusively. A
// candidate whose final name or partial file exists is skipped: whatever
// has the partial name (a running download's file, a file of the user's
// that happens to end in the suffix, a leftover of an earlier run) is never
// emptied or moved, since nothing tells this host's leftovers from the
// user's own files. So no two downloads ever write into one file.
Result<Reserved> reserve_partial(const fs::path& folder, std::string_view name, os::NewFile& out) {
    for (int n = 0; n <= kMaxNameCounter; ++n) {
        Reserved r;
        r.final_path = folder / path_from_utf8(numbered_file_name(name, n));
        if (path_taken(r.final_path)) continue;
        r.partial = partial_of(r.final_path);
        auto created = os::create_new_file(r.partial);
        if (created) {
            out = std::move(*created);
            return r;
        }
        if (created.error().exists) continue;
        return std::unexpected("无法写入文件：" + created.error().message);
    }
    return std::unexpected(std::string(kNoFreeNameMessage));
}

// Moves the partial file to the first free final name, starting with the
// one it was reserved for.
Result<fs::path> move_to_free_name(const Reserved& reserved, const fs::path& folder, std::string_view name) {
    auto moved = os::rename_no_replace(reserved.partial, reserved.final_path);
    if (moved) return reserved.final_path;
    for (int n = 0; moved.error().exists && n <= kMaxNameCounter; ++n) {
        fs::path candidate = folder / path_from_utf8(numbered_file_name(name, n));
        if (path_taken(candidate) || path_taken(partial_of(candidate))) continue;
        moved = os::rename_no_replace(reserved.partial, candidate);
        if (moved) return candidate;
    }
    if (moved.error().exists) return std::unexpected(std::string(kNoFreeNameMessage));
    return std::unexpected(save_failed_message(moved.error().message));
}

}  // namespace

fw::Json file_download_progress(std::string_view id, std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    fw::Json payload = fw::Json::object();
    payload["id"] = id;
    payload["downloaded"] = downloaded;
    payload["total"] = total ? fw::Json(*total) : fw::Json(nullptr);
    return payload;
}

std::unexpected<std::string> discard_partial_download(const fs::path& partial, std::string message) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    return std::unexpected(std::move(message));
}

std::string save_failed_message(std::string_view error_text) { return "保存文件失败：" + std::string(error_text); }

Result<fs::path> download_file_worker(const DownloadJob& job, const std::function<void(const fw::Json&)>& emit_progress,
                                      const http::Options& options) {
    auto folder = job.downloads_folder ? job.downloads_folder() : os::downloads_dir();
    if (!folder || folder->empty()) return std::unexpected(std::string("找不到系统的下载文件夹"));
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec) return std::unexpected("无法打开下载文件夹：" + error_code_text(ec));
    if (!fs::is_directory(*folder, ec))
        return std::unexpected("无法打开下载文件夹：" + std::make_error_code(std::errc::not_a_directory).message());

    const std::string name = without_partial_suffix(fit_file_name_bytes(sanitize_file_name(job.name), kNameMaxBytes));
    // Fail early, before any request, when every name is taken.
    if (auto first = choose_free_download_path(*folder, name); !first) return std::unexpected(first.error());

    os::NewFile file;
    std::optional<Reserved> reserved;
    std::optional<std::string> local_error;  // a failure of ours that stopped the transfer
    std::optional<std::uint64_t> total;
    std::uint64_t downloaded = 0;
    Clock::time_point last_event;

    auto emit = [&] {
        if (emit_progress) emit_progress(file_download_progress(job.id, downloaded, total));
    };

    auto on_head = [&](const http::Head& head) {
        total = head.content_length();
        auto r = reserve_partial(*folder, name, file);
        if (!r) {
            local_error = r.error();
            return false;
        }
        reserved = std::move(*r);
        last_event = Clock::now();
        return true;
    };
    auto on_data = [&](std::span<const std::uint8_t> chunk) {
        if (auto written = file.write_all(chunk); !written) {
            local_error = save_failed_message(written.error());
            return false;
        }
        downloaded += chunk.size();
        const auto now = Clock::now();
        if (now - last_event >= kProgressInterval) {
            last_event = now;
            emit();
        }
        return true;
    };

    auto fetched = http::get(job.url, on_head, on_data, options);
    if (!reserved) {
        // Nothing was created: the request failed, or no partial file could be made.
        if (local_error) return std::unexpected(*local_error);
        return std::unexpected("下载失败：" + fetched.error().message);
    }
    if (!fetched) {
        (void)file.close();
        if (local_error) return discard_partial_download(reserved->partial, *local_error);
        return discard_partial_download(reserved->partial, "下载中断：" + fetched.error().message);
    }

    emit();
    if (auto closed = file.close(); !closed)
        return discard_partial_download(reserved->partial, save_failed_message(closed.error()));
    if (total && *total != downloaded) return discard_partial_download(reserved->partial, "文件下载不完整，请重试");

    // A failed move leaves the complete partial file for the user. The saved
    // file carries its origin, as a browser's download does; a file system
    // that cannot keep the mark does not fail the download.
    auto saved = move_to_free_name(*reserved, *folder, name);
    if (saved) (void)os::mark_downloaded_from(*saved, job.url);
    return saved;
}

void desktop_download_file(fw::App& app, std::string id, std::string url, std::string name, fw::Resolver resolver) {
    const std::string_view trimmed = trim_unicode_white_space(url);
    if (!is_web_address(trimmed)) {
        resolver.reject(fw::Json("下载地址无效"));
        return;
    }

    DownloadJob job{std::move(id), std::string(trimmed), std::move(name), {}};
    fw::run_blocking(
        app, std::move(resolver),
        [&app, job = std::move(job)]() -> fw::BlockingOutcome {
            auto outcome = download_file_worker(job, [&app](const fw::Json& payload) {
                (void)app.emit(kProgressEvent, payload);  // a failed event does not stop the download
            });
            if (!outcome) return std::unexpected(outcome.error());
            return fw::Json(utf8_lossy(path_to_utf8(*outcome)));
        },
        fw::reject_with_prefix("下载任务失败："));
}

}  // namespace zelk::downloads
