// The web view's address decisions. Input: an address. Rules, against a
// plain reading of the address (scheme up to the first ':', then an
// authority after "//" up to '/', '?' or '#'): a top-level document is
// allowed only for scheme "zelkchat", authority exactly "localhost" and a
// path; no new window is ever allowed; what goes to the browser is only
// http or https (any letter case) and never a local document; "file"
// addresses (any case) never load; responses to be saved are refused.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/framework/web_policy.hpp"

using namespace zelk::fw;

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

struct Parts {
    std::string scheme;  // lower-cased; empty when there is none
    bool has_authority = false;
    std::string_view authority;
    std::string_view after;  // path, query and fragment
};

Parts read(std::string_view uri) {
    Parts p;
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos || colon == 0) return p;
    p.scheme = lower(uri.substr(0, colon));
    std::string_view rest = uri.substr(colon + 1);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto end = rest.find_first_of("/?#");
        p.has_authority = true;
        p.authority = rest.substr(0, end);
        p.after = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    } else {
        p.after = rest;
    }
    return p;
}

bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view uri(reinterpret_cast<const char*>(data), size);
    const Parts p = read(uri);
    const bool web = p.scheme == "http" || p.scheme == "https";

    const WebVerdict top = main_frame_navigation(uri);
    if (top == WebVerdict::allow) {
        FUZZ_CHECK(is_local_document(uri));
        // Scheme and host compare without regard to case, as URLs do.
        FUZZ_CHECK(same_letters(p.scheme, "zelkchat"));
        FUZZ_CHECK(p.has_authority && same_letters(p.authority, "localhost") && p.after.starts_with('/'));
    }
    if (top == WebVerdict::open_externally) FUZZ_CHECK(web && !is_local_document(uri));
    if (web && p.has_authority) FUZZ_CHECK(top == WebVerdict::open_externally);

    const WebVerdict popup = new_window(uri);
    FUZZ_CHECK(popup != WebVerdict::allow);
    FUZZ_CHECK((popup == WebVerdict::open_externally) == (top == WebVerdict::open_externally));

    if (p.scheme == "file") FUZZ_CHECK(any_navigation(uri) == WebVerdict::refuse);
    if (size > 0) {
        FUZZ_CHECK(response(true, data[0] & 1) == WebVerdict::refuse);
        FUZZ_CHECK(response(false, false) == WebVerdict::refuse);
        FUZZ_CHECK(response(false, true) == WebVerdict::allow);
    }
    return 0;
}
