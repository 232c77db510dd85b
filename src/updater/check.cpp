#include "updater/check.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <memory>
#include <streambuf>
#include <thread>

#include "common/text.hpp"
#include "platform/framework/blocking.hpp"
#include "updater/version.hpp"

namespace zelk::updater {

namespace {

constexpr std::string_view kNoSource = "未配置更新源";
constexpr std::string_view kNoVersion = "服务器暂未发布 PC 版本";
constexpr std::string_view kFound = "发现新版本";
constexpr std::string_view kNoInstaller = "服务器暂未提供安装包";
constexpr std::string_view kUnknownVersion = "无法识别服务器上的版本号";
constexpr std::string_view kUpToDate = "已是最新版本";
constexpr std::string_view kConnectFailed = "无法连接更新服务器：";
constexpr std::string_view kBadDocument = "更新信息格式错误：";
constexpr std::string_view kTaskFailed = "检查更新失败：";

UpdateCheckResult plain_result(std::string_view current, std::optional<std::string> latest, std::string_view message) {
    return UpdateCheckResult{std::string(current), std::move(latest), false, std::nullopt, std::string(message)};
}

// Hands the body from the transfer thread to the parser without copying:
// the transfer publishes each chunk and waits until the parser has used it.
// Coordinated by one atomic word; no lock.
class ChunkChannel : public std::streambuf {
public:
    // Transfer side. False when the parser has stopped listening.
    bool publish(std::span<const std::uint8_t> chunk) {
        if (chunk.empty()) return !abandoned();
        data_ = reinterpret_cast<char*>(const_cast<std::uint8_t*>(chunk.data()));
        size_ = chunk.size();
        int expected = kIdle;
        if (!state_.compare_exchange_strong(expected, kPublished)) return false;
        state_.notify_all();
        state_.wait(kPublished);
        return state_.load() == kIdle;
    }
    void finish() {
        int expected = kIdle;
        if (state_.compare_exchange_strong(expected, kFinished)) state_.notify_all();
    }

    // Parser side: true once the transfer has ended and every chunk was read.
    bool finished() const { return state_.load() == kFinished; }
    // Parser side: no more reads will come.
    void abandon() {
        state_.store(kAbandoned);
        state_.notify_all();
    }

protected:
    int_type underflow() override {
        if (holding_) {
            holding_ = false;
            taken_ += size_;
            setg(nullptr, nullptr, nullptr);
            state_.store(kIdle);
            state_.notify_all();
        }
        state_.wait(kIdle);
        if (state_.load() != kPublished) return traits_type::eof();
        holding_ = true;
        setg(data_, data_, data_ + size_);
        return traits_type::to_int_type(*gptr());
    }

    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
        if (off != 0 || dir != std::ios_base::cur || !(which & std::ios_base::in)) return pos_type(off_type(-1));
        return pos_type(off_type(taken_ + (holding_ ? std::uint64_t(gptr() - eback()) : 0)));
    }

private:
    static constexpr int kIdle = 0, kPublished = 1, kFinished = 2, kAbandoned = 3;
    bool abandoned() const { return state_.load() == kAbandoned; }

    std::atomic<int> state_{kIdle};
    char* data_ = nullptr;
    std::size_t size_ = 0;
    bool holding_ = false;     // parser side only
    std::uint64_t taken_ = 0;  // parser side only
};

}  // namespace

UpdateCheckResult installer_missing_result(std::string current_version, std::string latest_version) {
    return UpdateCheckResult{std::move(current_version), std::move(latest_version), false, std::nullopt,
                             std::string(kNoInstaller)};
}

fw::Json update_check_result_json(const UpdateCheckResult& r) {
    fw::Json j;
    j["current_version"] = r.current_version;
    j["latest_version"] = r.latest_version ? fw::Json(*r.latest_version) : nullptr;
    j["available"] = r.available;
    j["installer_url"] = r.installer_url ? fw::Json(*r.installer_url) : nullptr;
    j["message"] = r.message;
    return j;
}

UpdateCheckResult decide_update(std::string_view current, const Metadata& metadata) {
    const auto& chosen_version = metadata.pc_version ? metadata.pc_version : metadata.version;
    if (!chosen_version) return plain_result(current, std::nullopt, kNoVersion);
    const std::string latest(strip_version_prefix(*chosen_version));
    if (latest.empty()) return plain_result(current, std::nullopt, kNoVersion);

    switch (compare_versions(latest, current)) {
        case VersionOrder::not_comparable: return plain_result(current, latest, kUnknownVersion);
        case VersionOrder::less:
        case VersionOrder::equal: return plain_result(current, latest, kUpToDate);
        case VersionOrder::greater: break;
    }
    const auto& chosen_url = metadata.pc_url ? metadata.pc_url : metadata.url;
    if (!chosen_url) return installer_missing_result(std::string(current), latest);
    const std::string_view address = trim_unicode_white_space(*chosen_url);
    if (!is_web_address(address)) return installer_missing_result(std::string(current), latest);
    return UpdateCheckResult{std::string(current), latest, true, std::string(address), std::string(kFound)};
}

std::expected<Metadata, std::string> fetch_metadata(const std::string& url, const http::Options& options) {
    // Shared with the transfer thread, which may outlive this call when the
    // reader gives up before the body ends.
    struct Transfer {
        ChunkChannel channel;
        std::atomic<bool> head_seen{false};
        std::atomic<bool> too_large{false};
        std::uint64_t received = 0;  // transfer thread only
        std::expected<http::Head, http::Error> fetched;
    };
    auto shared = std::make_shared<Transfer>();
    http::Options settings = options;
    settings.keep_https = true;
    std::thread transfer([shared, url, settings] {
        shared->fetched = http::get(
            url,
            [&](const http::Head&) {
                shared->head_seen.store(true);
                return true;
            },
            [&](std::span<const std::uint8_t> chunk) {
                shared->received += chunk.size();
                if (shared->received > kMaxMetadataSize) {
                    shared->too_large.store(true);
                    return false;
                }
                return shared->channel.publish(chunk);
            },
            settings);
        shared->channel.finish();
    });
    const auto too_large = [] {
        return std::unexpected(std::string(kBadDocument) + "the document is larger than " +
                               std::to_string(kMaxMetadataSize) + " bytes");
    };

    std::istream body(&shared->channel);
    auto parsed = deserialize_metadata(body);
    if (!shared->channel.finished()) {
        // The reader stopped before the end of the body: the document is bad.
        // The transfer stops at its next chunk (or its own time-out) and
        // cleans up after itself.
        shared->channel.abandon();
        transfer.detach();
        if (shared->too_large.load()) return too_large();
        return std::unexpected(std::string(kBadDocument) + (parsed ? std::string("unexpected end") : parsed.error()));
    }
    transfer.join();
    if (shared->too_large.load()) return too_large();

    const auto& fetched = shared->fetched;
    if (!fetched && !shared->head_seen.load())
        return std::unexpected(std::string(kConnectFailed) + fetched.error().message);
    // A body that broke off is reported as such, even when the reader had
    // already seen a complete document before the break.
    if (!fetched) return std::unexpected(std::string(kBadDocument) + fetched.error().message);
    if (!parsed) return std::unexpected(std::string(kBadDocument) + parsed.error());
    return parsed;
}

std::expected<UpdateCheckResult, std::string> check_for_update(std::string_view current_version,
                                                               const std::optional<std::string>& metadata_url,
                                                               const http::Options& options) {
    std::optional<std::string> source;
    const std::string variable(kMetadataUrlVariable);
    if (const char* value = std::getenv(variable.c_str()); value && is_valid_utf8(value)) {
        source = value;
    } else {
        source = metadata_url;
    }
    if (!source) return plain_result(current_version, std::nullopt, kNoSource);
    const std::string address(trim_unicode_white_space(*source));
    if (!is_web_address(address)) return plain_result(current_version, std::nullopt, kNoSource);

    http::Options settings = options;
    if (settings.total_timeout_ms <= 0 || settings.total_timeout_ms > kCheckDeadlineMs)
        settings.total_timeout_ms = kCheckDeadlineMs;
    auto metadata = fetch_metadata(address, settings);
    if (!metadata) return std::unexpected(metadata.error());
    return decide_update(current_version, *metadata);
}

void desktop_update_check(fw::App& app, std::optional<std::string> metadata_url, fw::Resolver resolver) {
    fw::run_blocking(
        app, std::move(resolver),
        [current = app.context().version, url = std::move(metadata_url)]() -> fw::BlockingOutcome {
            const auto result = check_for_update(current, url);
            if (!result) return std::unexpected(result.error());
            return update_check_result_json(*result);
        },
        fw::reject_with_prefix(kTaskFailed));
}

}  // namespace zelk::updater
