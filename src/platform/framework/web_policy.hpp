// What the web view may do on its own. Only documents of the embedded asset
// store run in a window; links to the web open in the user's browser;
// nothing is downloaded behind the host's back. Apart from the toolkit, so
// the rules are tested without a web engine.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string_view>

namespace zelk::fw {

// The scheme the embedded asset store is served on, and the page's origin
// with the first slash of its path: every store document's address begins so.
inline constexpr std::string_view kScheme = "zelkchat";
inline constexpr std::string_view kOrigin = "zelkchat://localhost/";

enum class WebVerdict {
    allow,            // the engine goes ahead
    refuse,           // the engine does nothing; the page stays where it is
    open_externally,  // refused here, and the address goes to the user's browser
};

// A document of the embedded asset store. Scheme and host are compared
// without regard to case, as URLs compare them.
bool is_local_document(std::string_view uri);

// A top-level document about to replace the current one.
WebVerdict main_frame_navigation(std::string_view uri);

// window.open, target=_blank and the like: no second window here.
WebVerdict new_window(std::string_view uri);

// Any navigation, in any frame, before a request is made: file addresses (a
// file dropped on the window, for one) never load, and neither does
// about:blank, which would blank the window if it reached the main frame
// (a frame refused it keeps the empty document it began with).
WebVerdict any_navigation(std::string_view uri);

// A redirect the engine is about to follow, in any frame: only to the web
// and to the store.
WebVerdict redirect(std::string_view uri);

// A response in any frame: one the engine would save rather than show (an
// attachment, or a type it cannot show) is refused.
WebVerdict response(bool is_attachment, bool type_supported);

// How often a window starts its page again after the engine's web process
// ended: at most `limit` times within any `period`. Main thread only.
class ReloadBudget {
public:
    using Clock = std::chrono::steady_clock;
    explicit ReloadBudget(std::size_t limit = 3, Clock::duration period = std::chrono::minutes(1))
        : limit_(limit), period_(period) {}
    // Counts a reload at `now`; false when the budget is spent.
    bool take(Clock::time_point now);

private:
    std::size_t limit_;
    Clock::duration period_;
    std::deque<Clock::time_point> taken_;
};

}  // namespace zelk::fw
