// The system's GL driver, loaded on a thread of its own while the window is
// built. The web view initialises EGL on the main thread before its first
// page load can start, and most of that is the dynamic loader mapping and
// relocating the driver (tens of milliseconds with a software renderer).
// A driver already loaded by this thread is found at once. Nothing else
// changes: the web view still makes its own EGL display, and the one made
// here is released once the first frame is shown.
#pragma once

#include <thread>

namespace zelk::fw::gtk {

class GlWarmup {
public:
    GlWarmup() = default;
    GlWarmup(const GlWarmup&) = delete;
    GlWarmup& operator=(const GlWarmup&) = delete;
    ~GlWarmup();

    // Starts loading the driver through a surfaceless EGL display, where the
    // system's EGL offers one and the process may use more than two CPUs.
    // Main thread, once.
    void start();
    // Waits for the thread and releases its display. Main thread; again
    // does nothing.
    void finish();

private:
    std::thread thread_;
    void* display_ = nullptr;  // the EGLDisplay; written by the thread, read after joining it
};

}  // namespace zelk::fw::gtk
