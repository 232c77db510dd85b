// What the web view may do on its own. Only documents of the embedded asset
// store run in a window; links to the web open in the user's browser;
// nothing is downloaded behind the host's back. Apart from the toolkit, so
// the rules are tested without a web engine.
#pragma once

#include <string_view>

namespace zelk::fw {

inline constexpr std::string_view kLocalOrigin = "zelkchat://localhost/";

enum class WebVerdict {
    allow,            // the engine goes ahead
    refuse,           // the engine does nothing; the page stays where it is
    open_externally,  // refused here, and the address goes to the user's browser
};

// A document of the embedded asset store.
bool is_local_document(std::string_view uri);

// A top-level document about to replace the current one.
WebVerdict main_frame_navigation(std::string_view uri);

// window.open, target=_blank and the like: no second window here.
WebVerdict new_window(std::string_view uri);

// Any navigation, in any frame, before a request is made: file addresses
// (a file dropped on the window, for one) never load.
WebVerdict any_navigation(std::string_view uri);

// A response in any frame: one the engine would save rather than show (an
// attachment, or a type it cannot show) is refused.
WebVerdict response(bool is_attachment, bool type_supported);

}  // namespace zelk::fw
