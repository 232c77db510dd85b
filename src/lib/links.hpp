// Opening web links in the user's browser.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace zelk {

// Trims Unicode white space; the link must then begin with exactly
// "https://" or "http://" (else "only http/https URLs can be opened"). The
// trimmed link goes to the system opener as one argument; when the opener
// cannot start, its error text alone is the failure. Main thread; never waits
// for the browser.
std::expected<void, std::string> open_external_url(const std::string& url);
// The same with the opener supplied (for tests).
std::expected<void, std::string> open_external_url(
    const std::string& url, const std::function<std::expected<void, std::string>(const std::string&)>& opener);

}  // namespace zelk
