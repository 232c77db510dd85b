#include "platform/framework/blocking.hpp"

#include <atomic>
#include <memory>

namespace zelk::fw {

namespace {

// One job. Whoever ends it first settles the promise: the work, or the last
// copy of the job going away without the work having run.
struct BlockingJob {
    BlockingJob(Resolver r, BlockingWork w, BlockingFailure f)
        : resolver(std::move(r)), work(std::move(w)), failed(std::move(f)) {}
    ~BlockingJob() { finish_without_result(kDroppedUnrun); }

    void run() {
        BlockingOutcome outcome;
        try {
            outcome = work();
        } catch (const std::exception& e) {
            finish_without_result(e.what());
            return;
        } catch (...) {
            finish_without_result("unknown failure");
            return;
        }
        finish(outcome);
    }
    void finish_without_result(std::string_view reason) {
        if (finished.exchange(true)) return;
        settle_failed(reason);
    }
    void finish(const BlockingOutcome& outcome) {
        if (finished.exchange(true)) return;
        // Even handing the outcome over can throw (a copy that finds no
        // memory): the promise then gets the failure outcome.
        try {
            settle(outcome);
        } catch (const std::exception& e) {
            settle_failed(e.what());
        } catch (...) {
            settle_failed("unknown failure");
        }
    }
    void settle_failed(std::string_view reason) noexcept {
        try {
            settle(failed(reason));
        } catch (...) {
            try {
                resolver.reject(Json(std::string(reason)));
            } catch (...) {
                // Nothing left to settle with; the resolver stays as it is.
            }
        }
    }
    void settle(const BlockingOutcome& outcome) {
        if (outcome) resolver.resolve(*outcome);
        else resolver.reject(Json(outcome.error()));
    }

    Resolver resolver;
    BlockingWork work;
    BlockingFailure failed;
    std::atomic<bool> finished{false};
};

}  // namespace

void run_blocking(const BlockingSpawner& spawn, Resolver resolver, BlockingWork work, BlockingFailure failed) {
    auto job = std::make_shared<BlockingJob>(std::move(resolver), std::move(work), std::move(failed));
    try {
        spawn([job] { job->run(); });
    } catch (const std::exception& e) {
        job->finish_without_result(e.what());
    } catch (...) {
        job->finish_without_result("the task could not be started");
    }
}

void run_blocking(App& app, Resolver resolver, BlockingWork work, BlockingFailure failed) {
    run_blocking([&app](std::function<void()> job) { app.spawn_blocking(std::move(job)); }, std::move(resolver),
                 std::move(work), std::move(failed));
}

BlockingFailure reject_with_prefix(std::string_view prefix) {
    return [prefix = std::string(prefix)](std::string_view reason) -> BlockingOutcome {
        return std::unexpected(prefix + std::string(reason));
    };
}

}  // namespace zelk::fw
