// The machine identifier: a one-way digest of the installation's machine
// GUID, the same on every run on the same installation. The page never sees
// the GUID itself.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/framework/blocking.hpp"
#include "platform/framework/framework.hpp"
#include "platform/os/os.hpp"

namespace zelk::device {

// Mixed in before the GUID text; fixed at build time.
inline constexpr std::string_view kMachineIdLabel = ZELKCHAT_MACHINE_ID_LABEL_TEXT;
static_assert(kMachineIdLabel.size() == 20 && kMachineIdLabel.back() == '|',
              "the machine-identifier label is 20 ASCII characters ending in '|'");

// The acceptance rule for one value: white space trimmed from both ends,
// every leading and trailing '"' removed, white space trimmed again; the
// result is accepted when it is longer than 7 bytes and holds a character
// other than '0' and '-'. Accepted values keep their letter case.
std::optional<std::string> accept_machine_guid(std::string_view value);

// Lower-case hexadecimal SHA-256 of kMachineIdLabel followed by `guid` as given.
std::string machine_id_from_guid(std::string_view guid);

// Where the identifier text comes from: the OS layer by default.
using IdentifierSource = std::function<zelk::Result<std::string>()>;

// The GUID through the acceptance rule, or nothing. Blocking.
std::optional<std::string> read_machine_guid(const IdentifierSource& source = os::read_machine_identifier);
// read_machine_guid, then machine_id_from_guid. Blocking.
std::optional<std::string> compute_machine_id(const IdentifierSource& source = os::read_machine_identifier);

// A cell filled at most once; the first writer wins and the content never
// changes afterwards. Lock-free; any thread.
class MachineIdCache {
public:
    using Content = std::optional<std::string>;  // nullopt: no identifier available
    MachineIdCache() = default;
    ~MachineIdCache();
    MachineIdCache(const MachineIdCache&) = delete;
    MachineIdCache& operator=(const MachineIdCache&) = delete;

    // The content, or nullptr while the cell is empty.
    const Content* get() const;
    // Fills the cell unless it is already filled; returns the cell's content.
    const Content& fill(Content outcome);

private:
    std::atomic<const Content*> cell_{nullptr};
};

// The process-wide cell behind the `machine_id` command.
MachineIdCache& machine_id_cache();

// Hands blocking work to the pool (may throw when the work cannot be queued).
using fw::BlockingSpawner;

// The command with its collaborators spelled out. Resolves `resolver` with
// the identifier string or null, never rejects. When the pool cannot take
// the work, or drops it without running it, the outcome is null and cached.
void run_machine_id(const BlockingSpawner& spawn_blocking, MachineIdCache& cache, IdentifierSource source,
                    fw::Resolver resolver);

// `machine_id` command (asynchronous). Called inside a runtime task; the
// reading and hashing run through app.spawn_blocking; the resolver is
// settled from the pool thread.
void machine_id(fw::App& app, fw::Resolver resolver);

}  // namespace zelk::device
