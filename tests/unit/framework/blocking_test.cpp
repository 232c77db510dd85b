// Blocking work: the promise settles whatever happens to the job, and the
// pool never makes blocking work wait for other blocking work.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

#include "platform/framework/blocking.hpp"
#include "platform/framework/task_runtime.hpp"
#include "support/recording_resolver.hpp"

using namespace zelk;
using namespace zelk::fw;
using zelk::test::recording_resolver;
using zelk::test::Settlement;

TEST(RunBlocking, SettlesOnceWhateverHappensToTheJob) {
    struct Case {
        const char* label;
        BlockingSpawner spawn;
        BlockingWork work;
        bool ok;
        Json value;
    };
    // Runs the job inline, so the Settlement can be read as soon as run_blocking returns.
    const BlockingSpawner run_now = [](std::function<void()> job) { job(); };
    // Destroys the job without running it; the "dropped before it ran" case shows that the promise
    // still settles when the job is destroyed.
    const BlockingSpawner drop = [](std::function<void()>) {};
    // The spawner itself throws, so the job is never taken; run_blocking rejects with the
    // exception's message behind the prefix.
    const BlockingSpawner refuse = [](std::function<void()>) { throw std::runtime_error("no thread"); };
    // Members are listed "b" before "a", so the comparison of dumped text also checks that member
    // order survives.
    const BlockingWork value = [] { return BlockingOutcome(Json{{"b", 1}, {"a", 2}}); };
    const BlockingWork error = [] { return BlockingOutcome(std::unexpected(std::string("bad"))); };
    // The message "boom" comes back as "failed: boom" because reject_with_prefix puts "failed: "
    // in front of it.
    const BlockingWork throws = []() -> BlockingOutcome { throw std::runtime_error("boom"); };
    const Case cases[] = {
        {"value", run_now, value, true, Json{{"b", 1}, {"a", 2}}},
        {"error", run_now, error, false, "bad"},
        {"throws", run_now, throws, false, "failed: boom"},
        {"dropped unrun", drop, value, false, "failed: the task was dropped before it ran"},
        {"not taken", refuse, value, false, "failed: no thread"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto s = std::make_shared<Settlement>();
        run_blocking(c.spawn, recording_resolver(s), c.work, reject_with_prefix("failed: "));
        // Exactly one call in every row, whether the job ran, failed, threw, was dropped or was
        // refused.
        EXPECT_EQ(s->calls, 1);
        EXPECT_EQ(s->ok, c.ok);
        // Compares serialised text rather than Json values, so the order of members counts as
        // well.
        EXPECT_EQ(s->value.dump(), c.value.dump());
    }
}

// The spawner drops the job, so the value "id" is never produced; the failure callback returns a
// null value instead of an error, and the promise resolves with ok set.
TEST(RunBlocking, AFailureOutcomeMayResolve) {
    auto s = std::make_shared<Settlement>();
    run_blocking([](std::function<void()>) {}, recording_resolver(s), [] { return BlockingOutcome(Json("id")); },
                 [](std::string_view) { return BlockingOutcome(Json(nullptr)); });
    EXPECT_EQ(s->calls, 1);
    EXPECT_TRUE(s->ok);
    EXPECT_TRUE(s->value.is_null());
}

TEST(BlockingPool, ManyJobsThatWaitForEachOtherAllRunAtOnce) {
    // More jobs than any fixed cap would hold, each waiting until all have
    // started: they can only finish if each got a thread of its own.
    constexpr int kJobs = 100;
    // A fresh runtime per test, so no earlier job holds any of its blocking threads.
    TaskRuntime runtime;
    std::mutex m;
    std::condition_variable cv;
    int started = 0, finished = 0, saw_all = 0;
    for (int i = 0; i < kJobs; ++i) {
        // Captures the locals by reference; the wait at the end keeps them alive until every job
        // has finished.
        runtime.spawn_blocking([&] {
            std::unique_lock lock(m);
            ++started;
            // Wakes the jobs already waiting so they recheck the count of started jobs.
            cv.notify_all();
            // Each job waits up to 20 s for all kJobs to start; if the pool held later jobs back,
            // earlier ones would time out and saw_all would fall short of kJobs.
            if (cv.wait_for(lock, std::chrono::seconds(20), [&] { return started == kJobs; })) ++saw_all;
            ++finished;
            // Wakes the test thread waiting for finished to reach kJobs.
            cv.notify_all();
        });
    }
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished == kJobs; }));
    EXPECT_EQ(saw_all, kJobs) << "every job ran while all the others did";
}

TEST(TaskRuntime, WhateverAJobThrowsEndsThatJobOnly) {
    // One task thread per pool is enough to show it: a thread that a throw
    // ended could not run what follows.
    WorkerPool pool(1, 1, 0);
    std::promise<void> after;
    // Three kinds of throw on the single task thread: a std::exception, a value that is no
    // exception class at all, and bad_alloc.
    pool.post([] { throw std::runtime_error("boom"); });
    pool.post([] { throw 7; });
    pool.post([] { throw std::bad_alloc(); });
    // Runs only if the thread outlived all three throws, since the posts run on that one thread in
    // order.
    pool.post([&after] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

    TaskRuntime runtime;
    auto s = std::make_shared<Settlement>();
    std::promise<void> settled;
    // The job goes to a real blocking thread, so the settlement happens on another thread; the
    // test waits on the promise given to recording_resolver before reading s.
    run_blocking([&runtime](std::function<void()> job) { runtime.spawn_blocking(std::move(job)); },
                 recording_resolver(s, &settled), []() -> BlockingOutcome { throw std::logic_error("bad row"); },
                 reject_with_prefix("failed: "));
    ASSERT_EQ(settled.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(s->calls, 1);
    // The logic_error message arrives behind the same "failed: " prefix as an inline throw.
    EXPECT_EQ(s->value, "failed: bad row");
}
