/*
 * Turns an address, or what a response is, into a verdict for the web view, and counts page
 * restarts over a sliding span of time.
 */
#include "platform/framework/web_policy.hpp"

#include "common/text.hpp"

namespace zelk::fw {

bool is_local_document(std::string_view uri) { return starts_with_ascii_ci(uri, kOrigin); }

WebVerdict main_frame_navigation(std::string_view uri) {
    if (is_local_document(uri)) return WebVerdict::allow;
    return is_web_address(uri, SchemeCase::any) ? WebVerdict::open_externally : WebVerdict::refuse;
}

WebVerdict new_window(std::string_view uri) {
    return is_web_address(uri, SchemeCase::any) ? WebVerdict::open_externally : WebVerdict::refuse;
}

WebVerdict any_navigation(std::string_view uri) {
    if (starts_with_ascii_ci(uri, "file:")) return WebVerdict::refuse;
    if (starts_with_ascii_ci(uri, "about:blank")) {
        // 11 is the length of "about:blank", so "about:blank", "about:blank?x" and "about:blank#x"
        // are refused while a longer word such as "about:blankx" is allowed.
        const std::string_view rest = uri.substr(11);
        if (rest.empty() || rest.front() == '?' || rest.front() == '#') return WebVerdict::refuse;
    }
    return WebVerdict::allow;
}

WebVerdict redirect(std::string_view uri) {
    return is_local_document(uri) || is_web_address(uri, SchemeCase::any) ? WebVerdict::allow : WebVerdict::refuse;
}

WebVerdict response(bool is_attachment, bool type_supported) {
    return is_attachment || !type_supported ? WebVerdict::refuse : WebVerdict::allow;
}

// Reloads at least `period` old are dropped before counting: with limit 3 and one minute, reloads
// at 0 s, 10 s and 20 s refuse every take until 60 s, when the first expires.
bool ReloadBudget::take(Clock::time_point now) {
    while (!taken_.empty() && now - taken_.front() >= period_) taken_.pop_front();
    if (taken_.size() >= limit_) return false;
    taken_.push_back(now);
    return true;
}

}  // namespace zelk::fw
