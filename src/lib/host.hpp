// Process start-up and application assembly.
#pragma once

#include "platform/framework/framework.hpp"

namespace zelk::host {

// Assembles the application, builds the context on its own thread and runs
// the event loop. Returns the exit code: 0 for quit, 101 for a fatal
// start-up failure. Main thread.
int run_app();
// The same, ending the process with that code.
[[noreturn]] void run();

// The setup hook: clean-up thread, tray menu and icon, tray-flashing state,
// window size. Main thread, once, after the window `main` exists.
zelk::Status setup_app(fw::App& app);

// Starts a thread with the given stack size, runs `body` on it and joins it.
zelk::Status run_on_thread_with_stack(std::size_t stack_bytes, void (*body)(void*), void* arg);

}  // namespace zelk::host
