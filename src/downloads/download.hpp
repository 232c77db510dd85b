// File downloads into the Downloads folder, and revealing a saved file.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/http_get.hpp"
#include "common/result.hpp"
#include "platform/framework/framework.hpp"

namespace zelk::downloads {

inline constexpr std::string_view kProgressEvent = "zelkchat-file-download-progress";
inline constexpr std::chrono::milliseconds kProgressInterval{150};

struct DownloadJob {
    std::string id;
    std::string url;   // already trimmed and checked
    std::string name;  // as the page sent it
    // Where files go; empty: the system's Downloads folder.
    std::function<Result<std::filesystem::path>()> downloads_folder;
};

// The progress payload {id, downloaded, total}, members in that order; total
// is null when unknown.
fw::Json file_download_progress(std::string_view id, std::uint64_t downloaded, std::optional<std::uint64_t> total);

// Deletes the partial file (a failure to do so is ignored) and returns
// `message` as the download's failure.
std::unexpected<std::string> discard_partial_download(const std::filesystem::path& partial, std::string message);
// "保存文件失败：" + text.
std::string save_failed_message(std::string_view error_text);

// The blocking work of one download: resolves the folder, fetches the URL
// into an exclusively created partial file, checks the length and moves the
// file to a free final name without replacing anything. Returns the final
// path or the page's message. Progress payloads go to `emit_progress`
// (at most one per 150 ms while data flows, plus one final event).
// Any thread; blocks for the whole transfer.
Result<std::filesystem::path> download_file_worker(const DownloadJob& job, const std::function<void(const fw::Json&)>& emit_progress,
                                      const http::Options& options = {});

// The asynchronous command: checks the URL, hands the work to the blocking
// pool and settles `resolver` from there with the saved path or a message.
// Called from a task of the runtime; returns at once.
void desktop_download_file(fw::App& app, std::string id, std::string url, std::string name, fw::Resolver resolver);

// The synchronous reveal command: `path` must name something directly in the
// Downloads folder. Main thread.
Status desktop_reveal_download(const std::string& path);
// The same with the folder and the file manager supplied (for tests).
Status desktop_reveal_download(const std::string& path, const std::function<Result<std::filesystem::path>()>& downloads_folder,
                               const std::function<Status(const std::filesystem::path&)>& reveal);

}  // namespace zelk::downloads
