// The installer download: fetches the installer of a version into the update
// folder, checks its size, digest and form, and reports progress.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_get.hpp"
#include "common/result.hpp"
#include "platform/framework/blocking.hpp"
#include "platform/framework/framework.hpp"
#include "updater/installer.hpp"
#include "updater/update_state.hpp"

namespace zelk::updater {

inline constexpr std::string_view kUpdateProgressEvent = "zelkchat-update-progress";


struct UpdateProgress {
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
    bool operator==(const UpdateProgress&) const = default;
};

// {"downloaded":N,"total":N|null}
fw::Json update_progress_json(const UpdateProgress& progress);

// The inputs of one download job, checked and normalised.
struct DownloadRequest {
    std::string url;                    // trimmed; http:// or https://
    std::string version;                // as received; only names the files
    std::optional<std::string> sha256;  // 64 characters of 0-9a-f, or absent
    std::optional<std::uint64_t> expected_size;
};

// The command's checks before any work: the trimmed address must be http(s),
// and a plain http address is refused unless a usable digest comes with it
// (the installer is code the hand-over runs). An unusable digest is dropped.
Result<DownloadRequest> prepare_download_request(std::string_view url, std::string version,
                                                 const std::optional<std::string>& sha256,
                                                 std::optional<std::uint64_t> expected_size);

// The digest text trimmed and lower-cased when it is then 64 hex digits.
std::optional<std::string> normalize_sha256(std::string_view sha256);

// The worker: blocks until done and returns the installer path as text, or
// the page's failure text. `emit` gets each "zelkchat-update-progress"
// payload on the calling thread. Polls `state.cancel_requested` before each read.
// Works only inside the update folder opened as an os::PrivateDir. Redirects
// of an https address may lead only to https. A body that grows past the
// expected size fails at once. A successful result is recorded in
// `state.last_installer` for the hand-over.
Result<std::string> download_installer(const DownloadRequest& request, const UpdateState& state,
                                       const std::function<void(const fw::Json&)>& emit,
                                       const http::Options& options = {});

using fw::BlockingSpawner;

// The command without the application: the checks, the `download_running`
// swap and the cancel reset on the calling thread, the worker through
// `spawn_blocking`; `download_running` is cleared before `resolver` settles.
void start_update_download(const UpdateState& state, std::string url, std::string version,
                           std::optional<std::string> sha256, std::optional<std::uint64_t> expected_size,
                           const BlockingSpawner& spawn_blocking, std::function<void(const fw::Json&)> emit,
                           http::Options options, fw::Resolver resolver);

// The asynchronous command, called inside a runtime task. Uses the
// application's UpdateState, blocking pool and event emission.
void desktop_update_download(fw::App& app, std::string url, std::string version, std::optional<std::string> sha256,
                             std::optional<std::uint64_t> expected_size, fw::Resolver resolver);

}  // namespace zelk::updater
