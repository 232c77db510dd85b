// Opening web links in the user's browser.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include "common/result.hpp"

namespace zelk::host {

// Every control character (C0, DEL, C1) and White_Space code point in
// `link` as the percent-encoding of its UTF-8 bytes (upper-case hex), the
// rest unchanged. A browser reads the same address either way; encoded, the
// link holds nothing a program that receives it could split or show oddly.
// Ill-formed bytes are left as they are.
std::string encode_link_blanks_and_controls(std::string_view link);

// Trims Unicode white space; the link must then begin with exactly
// "https://" or "http://" (else "only http/https URLs can be opened"). The
// trimmed link, with encode_link_blanks_and_controls applied, goes to the
// system opener as one argument; when the opener
// cannot start, its error text alone is the failure. Main thread; never waits
// for the browser.
Status open_external_url(const std::string& url);
// The same with the opener supplied (for tests).
Status open_external_url(
    const std::string& url, const std::function<Status(const std::string&)>& opener);

}  // namespace zelk::host
