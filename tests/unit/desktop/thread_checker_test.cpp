/*
 * Checks that the thread checker lets its owning thread through, and ends the process with a
 * message naming the operation when another thread calls it. It also checks that in release builds
 * the checker type becomes an empty type whose check does nothing.
 */
#include "platform/framework/thread_checker.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <type_traits>

using zelk::fw::ThreadChecker;
using zelk::fw::ThreadCheckerDoNothing;
using zelk::fw::ThreadCheckerImpl;

namespace {

// What a "main thread only" operation looks like.
struct MainThreadOnly {
    ThreadCheckerImpl main_thread;
    void operation() const { main_thread.check(); }
};

}  // namespace

TEST(ThreadCheckerDeathTest, ACallFromAnotherThreadEndsTheProcessWithTheOperationsName) {
    // The threadsafe style re-executes the test binary for the death statement, which matters here
    // because that statement starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const MainThreadOnly object;
    object.operation();  // the owner's own calls pass
    EXPECT_TRUE(object.main_thread.on_owner_thread());
    EXPECT_DEATH(
        {
            std::thread other([&] { object.operation(); });
            other.join();
        },
        "MainThreadOnly::operation.*called on a thread other than the one it belongs to");

    bool elsewhere = true;
    // Asked from a new thread, on_owner_thread only reports false; unlike check, it does not end
    // the process.
    std::thread([&] { elsewhere = object.main_thread.on_owner_thread(); }).join();
    EXPECT_FALSE(elsewhere);
}

TEST(ThreadChecker, ChecksInDebugBuildsOnlyAndCostsNothingOtherwise) {
#ifdef NDEBUG
    EXPECT_TRUE((std::is_same_v<ThreadChecker, ThreadCheckerDoNothing>));
#else
    EXPECT_TRUE((std::is_same_v<ThreadChecker, ThreadCheckerImpl>));
#endif
    static_assert(std::is_empty_v<ThreadCheckerDoNothing>);
    const ThreadCheckerDoNothing off;
    std::thread([&] { off.check(); }).join();  // never ends anything
}
