// Checks, in debug builds, the thread rules the framework's comments state.
// A checker is bound to the thread that made it (for the application: the
// main thread, which runs the event loop); `check()` at the top of an
// operation documented as "main thread only" ends the process with the
// operation's name when another thread calls it. Release builds (NDEBUG)
// compile the checks out: `ThreadChecker` is then an empty type.
//
//     ThreadChecker main_thread_;           // a member, made on the main thread
//     void Foo::bar() { main_thread_.check(); ... }
//
// The checker only reads the thread it was bound to; any thread may check.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <thread>

namespace zelk::fw {

class ThreadCheckerImpl {
public:
    ThreadCheckerImpl() : owner_(std::this_thread::get_id()) {}

    bool on_owner_thread() const { return std::this_thread::get_id() == owner_; }

    void check(std::source_location where = std::source_location::current()) const {
        if (on_owner_thread()) return;
        std::fprintf(stderr, "%s:%u: %s: called on a thread other than the one it belongs to\n", where.file_name(),
                     unsigned(where.line()), where.function_name());
        std::fflush(stderr);
        std::abort();
    }

private:
    std::thread::id owner_;
};

class ThreadCheckerDoNothing {
public:
    bool on_owner_thread() const { return true; }
    void check(std::source_location = std::source_location::current()) const {}
};

#ifdef NDEBUG
using ThreadChecker = ThreadCheckerDoNothing;
#else
using ThreadChecker = ThreadCheckerImpl;
#endif

}  // namespace zelk::fw
