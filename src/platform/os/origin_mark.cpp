// The text of a downloaded file's mark of origin, alike on every system; the
// mark itself is the system's own (linux/, windows/).
#include <algorithm>

#include "common/text.hpp"
#include "platform/os/os.hpp"

namespace zelk::os {

namespace {

bool is_scheme_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// Where the authority's "user:pass@" ends (after the last "@" of the
// authority), or 0 when the address has none.
std::size_t credentials_end(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return 0;
    if (!std::all_of(url.begin(), url.begin() + scheme_end, is_scheme_character)) return 0;
    const std::size_t authority = scheme_end + 3;
    // A backslash ends the authority as "/" does, as web addresses are read.
    const std::size_t authority_end = std::min(url.find_first_of("/?#\\", authority), url.size());
    const std::size_t at = url.substr(authority, authority_end - authority).rfind('@');
    return at == std::string_view::npos ? 0 : authority + at + 1;
}

}  // namespace

std::string origin_for_mark(std::string_view url) {
    const std::size_t cut = credentials_end(url);
    std::string kept;
    if (cut != 0) {
        const std::size_t authority = url.find("://") + 3;
        kept = std::string(url.substr(0, authority)) + std::string(url.substr(cut));
        url = kept;
    }
    return percent_encode_bytes(url, [](unsigned char byte) { return byte <= 0x20 || byte >= 0x7F; });
}

std::string zone_identifier_text(std::string_view url) {
    return "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=" + origin_for_mark(url) + "\r\n";
}

}  // namespace zelk::os
