// The one way a command runs its blocking part: on the blocking pool, with
// the page's promise settled in every case. Any thread.
#pragma once

#include <functional>
#include <string_view>

#include "platform/framework/framework.hpp"

namespace zelk::fw {

// Hands a job to a pool (App::spawn_blocking, or a test's stand-in).
using BlockingSpawner = std::function<void(std::function<void()>)>;

// What settles the promise: a value resolves it, an error text rejects it.
using BlockingOutcome = Result<Json>;
using BlockingWork = std::function<BlockingOutcome()>;
// The outcome when the work has none of its own: it threw (`reason` is what
// it threw), the pool dropped it unrun, or it could not be handed over.
using BlockingFailure = std::function<BlockingOutcome(std::string_view reason)>;

inline constexpr std::string_view kDroppedUnrun = "the task was dropped before it ran";

// Runs `work` through `spawn` and settles `resolver` with its outcome, or
// with `failed(reason)` when there is none. Settles exactly once.
void run_blocking(const BlockingSpawner& spawn, Resolver resolver, BlockingWork work, BlockingFailure failed);
void run_blocking(App& app, Resolver resolver, BlockingWork work, BlockingFailure failed);

// The usual failure: a rejection with `prefix` + the reason.
BlockingFailure reject_with_prefix(std::string_view prefix);

}  // namespace zelk::fw
