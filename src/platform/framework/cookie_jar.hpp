// The cookies that scripts of the embedded store's documents set through
// document.cookie. The web engine keeps cookies only for web addresses, so
// the host keeps these itself, by the web platform's rules for a cookie set
// from script: one origin (the store's, which counts as secure), no HttpOnly
// cookie, Expires and Max-Age (at most 400 days ahead; one in the past
// deletes), Path with its default and its matching, and the read order:
// longer paths first, then earlier creation. Apart from the toolkit, so the
// host and the web-process extension share it and the rules are tested
// without an engine. Not thread-safe: one owner calls it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::fw {

struct StoredCookie {
    std::string name;
    std::string value;
    std::string path;
    std::optional<std::int64_t> expires;  // Unix seconds; none: it ends with the session
    bool secure = false;
    bool operator==(const StoredCookie&) const = default;
};

// An Expires attribute's date (the cookie date format, which also reads the
// usual HTTP date forms) as Unix seconds; nullopt when it is no date.
std::optional<std::int64_t> parse_cookie_date(std::string_view text);

class CookieJar {
public:
    using Clock = std::chrono::system_clock;

    // The store's host: the only one a Domain attribute may name.
    static constexpr std::string_view kHost = "localhost";
    static constexpr std::size_t kMaxCookies = 180;
    static constexpr std::size_t kMaxNameValue = 4096;
    static constexpr std::size_t kMaxAttributeValue = 1024;

    // `document.cookie = text` in a document whose path is `document_path`.
    // True when the jar changed.
    bool set_from_script(std::string_view text, std::string_view document_path, Clock::time_point now);

    // What `document.cookie` reads in a document whose path is `document_path`.
    std::string read(std::string_view document_path, Clock::time_point now) const;

    // The jar as JSON text; `with_session` false leaves out the cookies that
    // end with the session (what is kept between runs).
    std::string to_json(bool with_session) const;
    // A jar from to_json's text; entries that are malformed, break a rule or
    // have expired are left out, and text that is no such JSON gives an
    // empty jar.
    static CookieJar from_json(std::string_view text, Clock::time_point now);

    // In creation order.
    const std::vector<StoredCookie>& cookies() const { return cookies_; }

private:
    std::vector<StoredCookie> cookies_;
};

}  // namespace zelk::fw
