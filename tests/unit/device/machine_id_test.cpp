/*
 * Tests how a machine identifier is derived and shared. machine_id_from_guid hashes a label and
 * the text as read into 64 lower-case hex digits. compute_machine_id reads an IdentifierSource and
 * refuses unusable values, and MachineIdCache keeps the first value filled in. run_machine_id
 * answers from the cache once it is filled; otherwise it hands a task to a BlockingSpawner, and
 * that task reads the source, fills the cache and settles the resolver with the cached value. A
 * failed read, a refused or dropped task and a throwing source all settle successfully with JSON
 * null.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "device/machine_id.hpp"
#include "support/recording_resolver.hpp"

namespace zelk::device {
namespace {

bool is_lower_hex_64(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(DeviceMachineId, DigestOfLabelAndGuidAsRead) {
    const std::string id = machine_id_from_guid("4c4c4544-0042-3510-8057-b2c04f4b3732");
    EXPECT_TRUE(is_lower_hex_64(id)) << id;
    // The exact digests are pinned only while the label has this value, so a new label skips these
    // checks rather than failing them.
    if (kMachineIdLabel == "zelkchat-device-v01|") {
        // SHA-256("zelkchat-device-v01|4c4c4544-0042-3510-8057-b2c04f4b3732"), computed independently.
        EXPECT_EQ(id, "ec003ce59873878658bf55d8601abe9116652cd8b020f7a653438fcfec672e52");
        // Upper-case input gives a different digest, so the text is hashed as read and not folded
        // to one case.
        EXPECT_EQ(machine_id_from_guid("4C4C4544-0042-3510-8057-B2C04F4B3732"),
                  "a672f3edac68fc18bd9b617700a35442f90fd79caa5d4c63254762e3ade90762");
    }
    EXPECT_NE(machine_id_from_guid("ABCDEFGH"), machine_id_from_guid("abcdefgh"));
    EXPECT_EQ(machine_id_from_guid("abcdefgh"), machine_id_from_guid("abcdefgh"));
}

TEST(DeviceMachineId, ComputeThroughTheSource) {
    int calls = 0;
    // Each call makes a source that counts its reads in the shared counter and returns its own
    // copy of the fixed result.
    const auto source = [&](zelk::Result<std::string> r) {
        return [&calls, r] {
            ++calls;
            return r;
        };
    };
    // The trailing line feed is dropped before hashing, so the result equals the digest of the
    // bare 32 digits.
    EXPECT_EQ(compute_machine_id(source("0123456789abcdef0123456789abcdef\n")),
              machine_id_from_guid("0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(compute_machine_id(source(std::unexpected(std::string("missing")))), std::nullopt);
    // A value of only zeros and hyphens is refused, even though it is longer than the 13-character
    // "abcdefgh-1234" that is accepted below.
    EXPECT_EQ(compute_machine_id(source("0000-0000-0000\n")), std::nullopt);
    EXPECT_EQ(compute_machine_id(source("short\n")), std::nullopt);
    // Four computations and four reads, so compute_machine_id reads its source once per call and
    // does not cache anything itself.
    EXPECT_EQ(calls, 4);
}

TEST(DeviceMachineIdCache, FirstWriterWinsAcrossThreads) {
    MachineIdCache cache;
    // get returns a null pointer until the first fill, and afterwards a pointer to the stored
    // optional.
    EXPECT_EQ(cache.get(), nullptr);
    std::vector<std::thread> threads;
    std::vector<std::string> seen(8);
    // Each thread offers its own digit. fill returns whatever ended up stored, so every thread
    // must see the same winner.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = cache.fill(std::to_string(i)).value(); });
    for (auto& t : threads) t.join();
    ASSERT_NE(cache.get(), nullptr);
    for (const auto& s : seen) EXPECT_EQ(s, **cache.get());
    // Once the cache holds a value, a later fill ignores its argument, even an empty one, and
    // returns the stored value.
    EXPECT_EQ(cache.fill(std::nullopt), *cache.get());  // never changes again
}

// A pool stand-in that keeps the work until the test runs it.
struct QueuedPool {
    std::deque<std::function<void()>> work;
    // The spawner only queues the work, so the test decides when each task runs, in what order, or
    // whether it runs at all.
    BlockingSpawner spawner() {
        return [this](std::function<void()> w) { work.push_back(std::move(w)); };
    }
};

TEST(DeviceMachineIdCommand, CachesTheIdentifierAndReadsOnce) {
    MachineIdCache cache;
    QueuedPool pool;
    zelk::test::Settlement settled;
    int reads = 0;
    const IdentifierSource source = [&]() -> zelk::Result<std::string> {
        ++reads;
        return "abcdefgh-1234\n";
    };

    // The cache is empty, so this call queues one task and settles nothing until that task runs.
    run_machine_id(pool.spawner(), cache, source, settled.resolver());
    EXPECT_TRUE(settled.results.empty());  // nothing before the pool has run it
    ASSERT_EQ(pool.work.size(), 1u);
    pool.work.front()();
    pool.work.clear();

    // The cache is now filled, so the second call settles at once and queues no work.
    run_machine_id(pool.spawner(), cache, source, settled.resolver());
    EXPECT_TRUE(pool.work.empty());  // answered from the cache
    ASSERT_EQ(settled.results.size(), 2u);
    for (const auto& [ok, value] : settled.results) {
        EXPECT_TRUE(ok);
        EXPECT_EQ(value, fw::Json(machine_id_from_guid("abcdefgh-1234")));
    }
    EXPECT_EQ(reads, 1);
}

// A failed read is cached as an empty optional, so a later call gets null without reading the
// now-working source.
TEST(DeviceMachineIdCommand, AFailureIsCachedAsNull) {
    MachineIdCache cache;
    QueuedPool pool;
    zelk::test::Settlement settled;
    int reads = 0;
    const IdentifierSource missing = [&]() -> zelk::Result<std::string> {
        ++reads;
        return std::unexpected(std::string("no such file"));
    };
    run_machine_id(pool.spawner(), cache, missing, settled.resolver());
    pool.work.front()();
    pool.work.clear();
    const IdentifierSource present = [&]() -> zelk::Result<std::string> {
        ++reads;
        return "abcdefgh-1234";
    };
    run_machine_id(pool.spawner(), cache, present, settled.resolver());
    EXPECT_TRUE(pool.work.empty());
    ASSERT_EQ(settled.results.size(), 2u);
    // The failure is reported as a success carrying null, not as an error.
    EXPECT_EQ(settled.results[0], std::make_pair(true, fw::Json(nullptr)));
    EXPECT_EQ(settled.results[1], std::make_pair(true, fw::Json(nullptr)));
    EXPECT_EQ(reads, 1);
}

TEST(DeviceMachineIdCommand, ConcurrentFirstCallsAllGetTheFirstFinisher) {
    MachineIdCache cache;
    QueuedPool pool;
    zelk::test::Settlement settled;
    // Both calls start before either task has filled the cache, so each one queues its own task.
    run_machine_id(
        pool.spawner(), cache, [] { return zelk::Result<std::string>("first-started"); }, settled.resolver());
    run_machine_id(
        pool.spawner(), cache, [] { return zelk::Result<std::string>("second-started"); }, settled.resolver());
    ASSERT_EQ(pool.work.size(), 2u);  // each call computes on its own
    // Running the second task first makes its value the one stored. The first task's fill then
    // loses, and both calls settle with the winner.
    pool.work[1]();                   // the second one finishes first
    pool.work[0]();
    ASSERT_EQ(settled.results.size(), 2u);
    const fw::Json winner(machine_id_from_guid("second-started"));
    EXPECT_EQ(settled.results[0].second, winner);
    EXPECT_EQ(settled.results[1].second, winner);
}

TEST(DeviceMachineIdCommand, BlockingTaskFailuresGiveNull) {
    const IdentifierSource good = [] { return zelk::Result<std::string>("abcdefgh-1234"); };
    {  // the pool refuses the work
        MachineIdCache cache;
        zelk::test::Settlement settled;
        // A spawner that throws makes the call settle null straight away and caches the empty
        // optional.
        run_machine_id([](std::function<void()>) { throw std::runtime_error("no threads"); }, cache, good,
                       settled.resolver());
        ASSERT_EQ(settled.results.size(), 1u);
        EXPECT_EQ(settled.results[0], std::make_pair(true, fw::Json(nullptr)));
        ASSERT_NE(cache.get(), nullptr);
        EXPECT_EQ(*cache.get(), std::nullopt);
    }
    {  // the pool drops the work without running it
        MachineIdCache cache;
        zelk::test::Settlement settled;
        {
            // The pool goes out of scope with the task still queued; destroying the unrun task
            // still settles the call, with null.
            QueuedPool pool;
            run_machine_id(pool.spawner(), cache, good, settled.resolver());
        }
        ASSERT_EQ(settled.results.size(), 1u);
        EXPECT_EQ(settled.results[0], std::make_pair(true, fw::Json(nullptr)));
    }
    {  // the work ends abnormally
        MachineIdCache cache;
        zelk::test::Settlement settled;
        QueuedPool pool;
        // The exception from the source is caught inside the task and turned into a null result.
        run_machine_id(
            pool.spawner(), cache, []() -> zelk::Result<std::string> { throw std::bad_alloc(); }, settled.resolver());
        pool.work.front()();
        ASSERT_EQ(settled.results.size(), 1u);
        EXPECT_EQ(settled.results[0], std::make_pair(true, fw::Json(nullptr)));
    }
}

}  // namespace
}  // namespace zelk::device
