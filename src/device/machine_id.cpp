#include "device/machine_id.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>

#include "common/text.hpp"
#include "platform/framework/blocking.hpp"

namespace zelk::device {

namespace {

constexpr std::string_view kValueName = "MachineGuid";

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == ascii_lower(prefix);
}

// The last piece of `line` between runs of White_Space; empty when there is none.
std::string_view last_token(std::string_view line) {
    std::size_t token_begin = 0, token_end = 0;
    bool in_token = false;
    for (std::size_t pos = 0; pos < line.size();) {
        const std::size_t start = pos;
        auto cp = next_code_point(line, pos);
        const bool blank = cp && is_unicode_white_space(*cp);
        if (blank) {
            in_token = false;
        } else {
            if (!in_token) token_begin = start;
            in_token = true;
            token_end = pos;
        }
    }
    return line.substr(token_begin, token_end - token_begin);
}

}  // namespace

std::vector<std::string> reg_machine_guid_args() {
    return {"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid", "/reg:64"};
}

std::optional<std::string> accept_machine_guid(std::string_view value) {
    std::string_view token = trim_unicode_white_space(value);
    while (!token.empty() && token.front() == '"') token.remove_prefix(1);
    while (!token.empty() && token.back() == '"') token.remove_suffix(1);
    token = trim_unicode_white_space(token);
    if (token.size() <= 7) return std::nullopt;
    if (token.find_first_not_of("0-") == std::string_view::npos) return std::nullopt;
    return std::string(token);
}

std::optional<std::string> parse_reg_machine_guid(std::string_view reg_stdout) {
    const std::string text = utf8_lossy(reg_stdout);
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

        // Only the line's start matters; trimming its end as well changes nothing.
        if (!starts_with_ascii_ci(trim_unicode_white_space(line), kValueName)) continue;
        return accept_machine_guid(last_token(line));
    }
    return std::nullopt;
}

std::string machine_id_from_guid(std::string_view guid) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    const bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx.get(), MACHINE_ID_LABEL.data(), MACHINE_ID_LABEL.size()) == 1 &&
                    EVP_DigestUpdate(ctx.get(), guid.data(), guid.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) == 1 && length == digest.size();
    if (!ok) throw std::runtime_error("SHA-256 is not available");
    return hex_encode_lower(digest);
}

std::optional<std::string> read_machine_guid(const IdentifierSource& source) {
    auto text = source();
    if (!text) return std::nullopt;
    return accept_machine_guid(*text);
}

std::optional<std::string> compute_machine_id(const IdentifierSource& source) {
    auto guid = read_machine_guid(source);
    if (!guid) return std::nullopt;
    return machine_id_from_guid(*guid);
}

// ---- the cache --------------------------------------------------------------------

MachineIdCache::~MachineIdCache() { delete cell_.load(); }

const MachineIdCache::Content* MachineIdCache::get() const { return cell_.load(std::memory_order_acquire); }

const MachineIdCache::Content& MachineIdCache::fill(Content outcome) {
    auto* mine = new Content(std::move(outcome));
    const Content* expected = nullptr;
    if (cell_.compare_exchange_strong(expected, mine, std::memory_order_acq_rel, std::memory_order_acquire))
        return *mine;
    delete mine;  // another call finished first
    return *expected;
}

MachineIdCache& machine_id_cache() {
    // Never destroyed: pool threads may still reach it while the process ends.
    static MachineIdCache* cache = new MachineIdCache;
    return *cache;
}

// ---- the command ---------------------------------------------------------------------

namespace {

fw::Json to_json(const MachineIdCache::Content& content) {
    return content ? fw::Json(*content) : fw::Json(nullptr);
}

}  // namespace

void run_machine_id(const BlockingSpawner& spawn_blocking, MachineIdCache& cache, IdentifierSource source,
                    fw::Resolver resolver) {
    if (const auto* cached = cache.get()) {
        resolver.resolve(to_json(*cached));
        return;
    }
    // Whatever keeps the work from its own outcome (it threw, the pool
    // dropped it or could not take it) counts as no identifier.
    fw::run_blocking(
        spawn_blocking, std::move(resolver),
        [&cache, source = std::move(source)]() -> fw::BlockingOutcome {
            return to_json(cache.fill(compute_machine_id(source)));
        },
        [&cache](std::string_view) -> fw::BlockingOutcome { return to_json(cache.fill(std::nullopt)); });
}

void machine_id(fw::App& app, fw::Resolver resolver) {
    run_machine_id([&app](std::function<void()> work) { app.spawn_blocking(std::move(work)); },
                   machine_id_cache(), os::read_machine_identifier, std::move(resolver));
}

}  // namespace zelk::device
