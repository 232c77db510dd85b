#include "platform/framework/gtk/gl_warmup.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <sched.h>

#include <string_view>

namespace zelk::fw::gtk {

namespace {

bool has_extension(const char* list, std::string_view name) {
    if (!list) return false;
    for (std::string_view rest(list); !rest.empty();) {
        const std::size_t end = rest.find(' ');
        if (rest.substr(0, end) == name) return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

// The thread pays off only beside the main thread and the engine's
// processes, which start at the same moment: with two CPUs or fewer it
// takes their time instead.
bool enough_cpus() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    return sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 2;
}

}  // namespace

void GlWarmup::start() {
    if (thread_.joinable() || !enough_cpus()) return;
    thread_ = std::thread([this] {
        // A surfaceless display needs no window system connection, so this
        // thread shares nothing with the toolkit's display.
        if (has_extension(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS), "EGL_MESA_platform_surfaceless")) {
            EGLDisplay display = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
            if (display != EGL_NO_DISPLAY && eglInitialize(display, nullptr, nullptr)) display_ = display;
        }
        eglReleaseThread();
    });
}

void GlWarmup::finish() {
    if (!thread_.joinable()) return;
    // By the first frame the web view has set up EGL itself, after the same
    // driver, so the thread is done or about to be.
    thread_.join();
    if (display_) eglTerminate(static_cast<EGLDisplay>(display_));
    display_ = nullptr;
}

GlWarmup::~GlWarmup() { finish(); }

}  // namespace zelk::fw::gtk
