#include "platform/framework/web_policy.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace zelk::fw {

namespace {

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

bool is_web_address(std::string_view uri) {
    return starts_with_ascii_ci(uri, "https://") || starts_with_ascii_ci(uri, "http://");
}

}  // namespace

bool is_local_document(std::string_view uri) { return uri.starts_with(kLocalOrigin); }

WebVerdict main_frame_navigation(std::string_view uri) {
    if (is_local_document(uri)) return WebVerdict::allow;
    return is_web_address(uri) ? WebVerdict::open_externally : WebVerdict::refuse;
}

WebVerdict new_window(std::string_view uri) {
    return is_web_address(uri) ? WebVerdict::open_externally : WebVerdict::refuse;
}

WebVerdict any_navigation(std::string_view uri) {
    return starts_with_ascii_ci(uri, "file:") ? WebVerdict::refuse : WebVerdict::allow;
}

WebVerdict response(bool is_attachment, bool type_supported) {
    return is_attachment || !type_supported ? WebVerdict::refuse : WebVerdict::allow;
}

}  // namespace zelk::fw
