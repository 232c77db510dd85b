// The update check: where the metadata document lives, one GET for it, and
// the comparison of the announced version with the running one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/http_get.hpp"
#include "platform/framework/framework.hpp"
#include "updater/metadata.hpp"
#include "common/result.hpp"

namespace zelk::updater {

inline constexpr std::string_view kMetadataUrlVariable = "ZELKCHAT_UPDATE_METADATA_URL";
// A larger metadata document is a format error.
inline constexpr std::uint64_t kMaxMetadataSize = 1048576;
// The whole check ends within this time, whatever the server does; a caller
// may only lower it (through http::Options::total_timeout_ms).
inline constexpr long kCheckDeadlineMs = 60000;

struct UpdateCheckResult {
    std::string current_version;
    std::optional<std::string> latest_version;
    bool available = false;
    std::optional<std::string> installer_url;
    std::string message;
    // The metadata came over plain http (not part of the page's answer): the
    // installer it names must then carry a valid publisher signature.
    bool metadata_over_plain_http = false;
    bool operator==(const UpdateCheckResult&) const = default;
};

// The answer for a newer version that names no usable installer address:
// not available, "服务器暂未提供安装包", the newer version shown.
UpdateCheckResult installer_missing_result(std::string current_version, std::string latest_version);

// The result as the page sees it: the five members before
// metadata_over_plain_http in declaration order, absent texts as null.
fw::Json update_check_result_json(const UpdateCheckResult& result);

// The decision once the document is read (steps after the fetch).
UpdateCheckResult decide_update(std::string_view current_version, const Metadata& metadata);

// Streams the document at `url` into the metadata reader. Errors are the
// page's texts ("无法连接更新服务器：…" or "更新信息格式错误：…"). A body over
// kMaxMetadataSize is a format error; redirects of an https address may lead
// only to https.
Result<Metadata> fetch_metadata(const std::string& url, const http::Options& options);

// The whole check. Reads ZELKCHAT_UPDATE_METADATA_URL on every call; a set
// and well-formed value wins over `metadata_url`, even when it is blank.
// Blocking (at most kCheckDeadlineMs, or the lower total_timeout_ms of
// `options`); any thread.
Result<UpdateCheckResult> check_for_update(std::string_view current_version,
                                                               const std::optional<std::string>& metadata_url,
                                                               const http::Options& options = {});

// The asynchronous command. Called inside a runtime task; the check runs on
// the blocking pool and settles `resolver` with the result object or the
// failure text.
void desktop_update_check(fw::App& app, std::optional<std::string> metadata_url, fw::Resolver resolver);

}  // namespace zelk::updater
