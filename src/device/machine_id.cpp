/*
 * Turns the OS machine-identifier text into a stable digest and serves it to the `machine_id`
 * command. The text must pass accept_machine_guid and is then hashed with kMachineIdLabel in
 * front. The command first reads the process-wide MachineIdCache, and only an empty cell sends the
 * work to the blocking pool. Every outcome, absence included, is stored there with the first
 * writer winning, so all resolutions in the process agree and no retry follows a failure.
 */
#include "device/machine_id.hpp"

#include <memory>
#include <stdexcept>

#include "common/sha256.hpp"
#include "common/text.hpp"
#include "platform/framework/blocking.hpp"

namespace zelk::device {

std::optional<std::string> accept_machine_guid(std::string_view value) {
    std::string_view token = trim_unicode_white_space(value);
    while (!token.empty() && token.front() == '"') token.remove_prefix(1);
    while (!token.empty() && token.back() == '"') token.remove_suffix(1);
    token = trim_unicode_white_space(token);
    if (token.size() <= 7) return std::nullopt;
    // Example: ` "0000-0000" ` trims to 0000-0000, which is 9 bytes but holds only '0' and '-', so
    // it is rejected.
    if (token.find_first_not_of("0-") == std::string_view::npos) return std::nullopt;
    return std::string(token);
}

std::string machine_id_from_guid(std::string_view guid) {
    Sha256 digest;
    digest.update(kMachineIdLabel);
    digest.update(guid);
    const auto out = digest.finish();
    // This throw reaches run_machine_id's failure path, which caches null.
    if (!out) throw std::runtime_error("SHA-256 is not available");
    return hex_encode_lower(*out);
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
    // On a lost race, `expected` holds the winner's pointer. acq_rel publishes this content to the
    // acquire load in get.
    if (cell_.compare_exchange_strong(expected, mine, std::memory_order_acq_rel, std::memory_order_acquire))
        return *mine;
    delete mine;  // another call finished first
    // The stored content is freed only by the destructor, so references handed out stay valid.
    return *expected;
}

MachineIdCache& machine_id_cache() {
    // Never destroyed: pool threads may still reach it while the process ends.
    static MachineIdCache* cache = new MachineIdCache;
    return *cache;
}

// ---- the command ---------------------------------------------------------------------

namespace {

fw::Json to_json(const MachineIdCache::Content& content) { return content ? fw::Json(*content) : fw::Json(nullptr); }

}  // namespace

void run_machine_id(const BlockingSpawner& spawn_blocking, MachineIdCache& cache, IdentifierSource source,
                    fw::Resolver resolver) {
    // A filled cell resolves at once on the calling thread, without going through the pool.
    if (const auto* cached = cache.get()) {
        resolver.resolve(to_json(*cached));
        return;
    }
    // Whatever keeps the work from its own outcome (it threw, the pool
    // dropped it or could not take it) counts as no identifier.
    fw::run_blocking(
        spawn_blocking, std::move(resolver),
        [&cache, source = std::move(source)]() -> fw::BlockingOutcome {
            // If another call filled the cell first, its content is returned instead of this
            // result.
            return to_json(cache.fill(compute_machine_id(source)));
        },
        [&cache](std::string_view) -> fw::BlockingOutcome { return to_json(cache.fill(std::nullopt)); });
}

void machine_id(fw::App& app, fw::Resolver resolver) {
    run_machine_id([&app](std::function<void()> work) { app.spawn_blocking(std::move(work)); }, machine_id_cache(),
                   os::read_machine_identifier, std::move(resolver));
}

}  // namespace zelk::device
