/*
 * Performs the update check: it picks the metadata address (the environment variable first),
 * fetches the document through a streambuf that pulls the HTTP body piece by piece under a size
 * cap, then compares the announced version with the running one and picks the installer address.
 * check_for_update joins fetch_metadata and decide_update and records whether the metadata came
 * over plain http. desktop_update_check runs the check on the blocking pool and, when UpdateState
 * is registered, remembers plain-http installer addresses so later steps can tell them apart.
 * Results reach the page as JSON from update_check_result_json.
 */
#include "updater/check.hpp"

#include <cstdlib>
#include <istream>
#include <optional>
#include <streambuf>

#include "common/text.hpp"
#include "platform/framework/blocking.hpp"
#include "updater/installer.hpp"
#include "updater/update_state.hpp"
#include "updater/version.hpp"
#include "common/result.hpp"

namespace zelk::updater {

namespace {

// Texts shown to the page; those used with a detail have it appended directly after them.
constexpr std::string_view kNoSource = "未配置更新源";
constexpr std::string_view kNoVersion = "服务器暂未发布 PC 版本";
constexpr std::string_view kFound = "发现新版本";
constexpr std::string_view kNoInstaller = "服务器暂未提供安装包";
constexpr std::string_view kUnknownVersion = "无法识别服务器上的版本号";
constexpr std::string_view kUpToDate = "已是最新版本";
constexpr std::string_view kConnectFailed = "无法连接更新服务器：";
constexpr std::string_view kBadDocument = "更新信息格式错误：";
constexpr std::string_view kTaskFailed = "检查更新失败：";

// A result with nothing available and no installer address; latest stays null when the server
// named no usable version.
UpdateCheckResult plain_result(std::string_view current, std::optional<std::string> latest, std::string_view message) {
    return UpdateCheckResult{std::string(current), std::move(latest), false, std::nullopt, std::string(message)};
}

// The body of the metadata response as a stream the reader pulls from, on
// the calling thread: each refill is the next piece of the transfer. The
// stream ends early when the body fails or passes kMaxMetadataSize; the
// caller then asks why.
class BodyStream : public std::streambuf {
public:
    explicit BodyStream(http::BodyReader& body) : body_(body) {}

    bool too_large() const { return too_large_; }
    const std::optional<http::Error>& failure() const { return failure_; }
    // True once the body has ended complete and all of it was taken.
    bool finished() const { return finished_; }

protected:
    // The first branch answers a call made while characters remain; otherwise the current piece is
    // used up and the next one is needed.
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        // The used piece's length goes into taken_ before the get area is cleared, so seekoff can
        // still report an absolute position.
        taken_ += std::uint64_t(egptr() - eback());
        setg(nullptr, nullptr, nullptr);
        // Once any end state is set, every later call returns eof without reading the body again.
        if (finished_ || failure_ || too_large_) return traits_type::eof();
        auto piece = body_.read();
        if (!piece) {
            failure_ = std::move(piece.error());
            return traits_type::eof();
        }
        // An empty piece is the only sign of a complete body; finished() lets fetch_metadata tell
        // a true end from a reader that stopped early.
        if (piece->empty()) {
            finished_ = true;
            return traits_type::eof();
        }
        // Written as a subtraction so the sum cannot overflow: with 1048000 bytes taken, a
        // 600-byte piece is more than the 576 left and ends the stream.
        if (piece->size() > kMaxMetadataSize - taken_) {
            too_large_ = true;
            return traits_type::eof();
        }
        char* data = reinterpret_cast<char*>(const_cast<std::uint8_t*>(piece->data()));
        setg(data, data, data + piece->size());
        return traits_type::to_int_type(*gptr());
    }

    // Only the position is asked for (by the reader's error texts).
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
        // Only position queries (offset 0 from the current position, input side) are answered;
        // every other seek fails with -1.
        if (off != 0 || dir != std::ios_base::cur || !(which & std::ios_base::in)) return pos_type(off_type(-1));
        // With 4096 bytes in earlier pieces and 10 read from this one, the position is 4106.
        return pos_type(off_type(taken_ + std::uint64_t(gptr() - eback())));
    }

private:
    http::BodyReader& body_;
    std::uint64_t taken_ = 0;  // bytes of the pieces before the current one
    bool finished_ = false;
    bool too_large_ = false;
    std::optional<http::Error> failure_;
};

}  // namespace

UpdateCheckResult installer_missing_result(std::string current_version, std::string latest_version) {
    return UpdateCheckResult{std::move(current_version), std::move(latest_version), false, std::nullopt,
                             std::string(kNoInstaller)};
}

fw::Json update_check_result_json(const UpdateCheckResult& r) {
    fw::Json j;
    j["current_version"] = r.current_version;
    // Absent optionals become JSON null, and metadata_over_plain_http is left out of the object.
    j["latest_version"] = r.latest_version ? fw::Json(*r.latest_version) : nullptr;
    j["available"] = r.available;
    j["installer_url"] = r.installer_url ? fw::Json(*r.installer_url) : nullptr;
    j["message"] = r.message;
    return j;
}

UpdateCheckResult decide_update(std::string_view current, const Metadata& metadata) {
    // The PC-specific fields win over the generic ones; the address is chosen the same way below,
    // whichever version field was used.
    const auto& chosen_version = metadata.pc_version ? metadata.pc_version : metadata.version;
    if (!chosen_version) return plain_result(current, std::nullopt, kNoVersion);
    const std::string latest(strip_version_prefix(*chosen_version));
    // A version that is empty once its prefix is stripped counts as unpublished.
    if (latest.empty()) return plain_result(current, std::nullopt, kNoVersion);

    // Only a strictly greater server version goes on to the installer address; an older one is
    // also reported as up to date.
    switch (compare_versions(latest, current)) {
        case VersionOrder::not_comparable: return plain_result(current, latest, kUnknownVersion);
        case VersionOrder::less:
        case VersionOrder::equal: return plain_result(current, latest, kUpToDate);
        case VersionOrder::greater: break;
    }
    const auto& chosen_url = metadata.pc_url ? metadata.pc_url : metadata.url;
    if (!chosen_url) return installer_missing_result(std::string(current), latest);
    // Surrounding Unicode white space is trimmed, and the trimmed address is the one the result
    // carries.
    const std::string_view address = trim_unicode_white_space(*chosen_url);
    if (!is_web_address(address)) return installer_missing_result(std::string(current), latest);
    return UpdateCheckResult{std::string(current), latest, true, std::string(address), std::string(kFound)};
}

Result<Metadata> fetch_metadata(const std::string& url, const http::Options& options) {
    http::Options settings = options;
    // keep_https is forced on whatever the caller passed, so an https address cannot be redirected
    // to plain http.
    settings.keep_https = true;
    auto reader = http::BodyReader::open(url, settings);
    if (!reader) return std::unexpected(std::string(kConnectFailed) + reader.error().message);

    BodyStream channel(*reader);
    std::istream body(&channel);
    auto parsed = deserialize_metadata(body);
    // The size cap and a transport failure are checked before the parse result, since either one
    // can make the parser fail with a less telling message.
    if (channel.too_large())
        return std::unexpected(std::string(kBadDocument) + "the document is larger than " +
                               std::to_string(kMaxMetadataSize) + " bytes");
    // A body that broke off is reported as such.
    if (channel.failure()) return std::unexpected(std::string(kBadDocument) + channel.failure()->message);
    // The reader stopped before the end of the body (dropping the reader
    // ends the transfer), or the document itself is bad.
    if (!parsed) return std::unexpected(std::string(kBadDocument) + parsed.error());
    // A document that parsed but whose body never reached its final empty piece is still refused.
    if (!channel.finished()) return std::unexpected(std::string(kBadDocument) + "unexpected end");
    return parsed;
}

Result<UpdateCheckResult> check_for_update(std::string_view current_version,
                                                               const std::optional<std::string>& metadata_url,
                                                               const http::Options& options) {
    std::optional<std::string> source;
    const std::string variable(kMetadataUrlVariable);
    // A set value that is not valid UTF-8 is ignored in favour of metadata_url; a valid but blank
    // one wins and ends as the no-source result below.
    if (const char* value = std::getenv(variable.c_str()); value && is_valid_utf8(value)) {
        source = value;
    } else {
        source = metadata_url;
    }
    if (!source) return plain_result(current_version, std::nullopt, kNoSource);
    const std::string address(trim_unicode_white_space(*source));
    // An address that is not a web address counts as no source at all, not as an error.
    if (!is_web_address(address)) return plain_result(current_version, std::nullopt, kNoSource);

    http::Options settings = options;
    // Zero, negative or larger timeouts become kCheckDeadlineMs: 0 and 120000 both become 60000,
    // while 5000 is kept.
    if (settings.total_timeout_ms <= 0 || settings.total_timeout_ms > kCheckDeadlineMs)
        settings.total_timeout_ms = kCheckDeadlineMs;
    auto metadata = fetch_metadata(address, settings);
    if (!metadata) return std::unexpected(metadata.error());
    UpdateCheckResult result = decide_update(current_version, *metadata);
    // An https address is never redirected to plain http, so only the first
    // address tells.
    result.metadata_over_plain_http = address.starts_with("http://");
    return result;
}

void desktop_update_check(fw::App& app, std::optional<std::string> metadata_url, fw::Resolver resolver) {
    fw::run_blocking(
        app, std::move(resolver),
        [current = app.context().version, url = std::move(metadata_url),
         state = app.state<UpdateState>()]() -> fw::BlockingOutcome {
            // The version and address are captured by value, so the task does not reach back into
            // app or the caller for them.
            const auto result = check_for_update(current, url);
            if (!result) return std::unexpected(result.error());
            // Only an installer address from plain-http metadata is remembered, which the download
            // later looks up; with no UpdateState registered this step is skipped.
            if (state && result->installer_url && result->metadata_over_plain_http)
                remember_plain_http_installer_url(*state, *result->installer_url);
            return update_check_result_json(*result);
        },
        fw::reject_with_prefix(kTaskFailed));
}

}  // namespace zelk::updater
