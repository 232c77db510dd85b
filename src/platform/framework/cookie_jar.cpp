/*
 * Keeps the cookies that store documents set from script, in creation order. set_from_script
 * parses a `document.cookie` string, purges expired cookies, then adds, replaces or deletes by
 * name and path, and reports whether anything changed. read builds the `document.cookie` text for
 * a path. to_json and from_json carry the jar as JSON, and from_json rechecks every entry with
 * usable. Expiry is held in whole seconds since the epoch and is capped at 400 days after the time
 * passed in.
 */
#include "platform/framework/cookie_jar.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>

namespace zelk::fw {

namespace {

// 400 days is 34,560,000 seconds; no stored expiry lies further than this past `now`.
constexpr std::int64_t kMaxAgeSeconds = 400LL * 24 * 60 * 60;
// Before any date a cookie can carry: what a cookie is given to delete it.
constexpr std::int64_t kEarliest = std::numeric_limits<std::int64_t>::min();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// ASCII-only case folding: bytes outside A-Z must match exactly.
bool equals_ci(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equals_ci(text.substr(0, prefix.size()), prefix);
}

// Only space and tab are trimmed; other whitespace stays part of a name or value.
std::string_view trim_wsp(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Control characters other than the tab make a cookie string unusable.
bool has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7f;
    });
}

std::int64_t seconds_of(CookieJar::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March so a leap day falls at a year's end, with January and February
    // moved to the year before. For 2000-03-01: era 5, year-of-era 0, day-of-year 0, so 5 × 146097
    // − 719468 = 11017.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// m must be 1 to 12; parse_cookie_date passes only months from its name table.
unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr std::array<unsigned, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

// Leading digits of `token`, between `min` and `max` of them, followed by
// nothing or by a non-digit; nullopt otherwise.
std::optional<int> leading_number(std::string_view& token, std::size_t min, std::size_t max) {
    // At most four digits are taken, so the value cannot overflow an int; on success the digits
    // are consumed from `token`, on failure it is left untouched.
    std::size_t n = 0;
    while (n < token.size() && is_digit(token[n])) ++n;
    if (n < min || n > max) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < n; ++i) value = value * 10 + (token[i] - '0');
    token.remove_prefix(n);
    return value;
}

bool is_date_delimiter(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // Digits, letters and ':' are not delimiters, so "07:28:00" stays one token while spaces,
    // commas and '-' split tokens.
    return c == 0x09 || (c >= 0x20 && c <= 0x2f) || (c >= 0x3b && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
           (c >= 0x7b && c <= 0x7e);
}

// The directory of a document's path: where a cookie without Path applies.
std::string default_path(std::string_view document_path) {
    // "/a/b/c" gives "/a/b"; "/a" gives "/", and so does a path not starting with '/'.
    if (document_path.empty() || document_path.front() != '/') return "/";
    const std::size_t last = document_path.rfind('/');
    if (last == 0) return "/";
    return std::string(document_path.substr(0, last));
}

bool path_matches(std::string_view request_path, std::string_view cookie_path) {
    // Cookie path "/foo" matches "/foo" and "/foo/bar" but not "/foobar", while "/foo/" matches
    // "/foo/x". Stored cookie paths always start with '/', so back() never meets an empty one. A
    // request path past starts_with and unequal is longer, so the index is in range.
    if (request_path == cookie_path) return true;
    if (!request_path.starts_with(cookie_path)) return false;
    return cookie_path.back() == '/' || request_path[cookie_path.size()] == '/';
}

std::string_view path_only(std::string_view document_path) {
    // Query and fragment are not part of the path cookies match against.
    const std::size_t end = document_path.find_first_of("?#");
    return end == std::string_view::npos ? document_path : document_path.substr(0, end);
}

// A cookie as a script set it, before it meets the jar.
struct Parsed {
    // expired: the expiry is already past, so the cookie deletes its match instead of being
    // stored.
    StoredCookie cookie;
    bool expired = false;
};

std::optional<Parsed> parse_set_cookie(std::string_view text, std::string_view document_path,
                                       CookieJar::Clock::time_point now) {
    if (has_control(text)) return std::nullopt;
    // Only the text before the first ';' is the name=value pair; the attributes keep their leading
    // ';', which each round of the loop below strips.
    const std::size_t semicolon = text.find(';');
    const std::string_view pair = text.substr(0, semicolon);
    std::string_view attributes = semicolon == std::string_view::npos ? std::string_view() : text.substr(semicolon);

    Parsed out;
    StoredCookie& c = out.cookie;
    if (const std::size_t eq = pair.find('='); eq == std::string_view::npos) {
        c.value = trim_wsp(pair);  // a nameless cookie
    } else {
        c.name = trim_wsp(pair.substr(0, eq));
        c.value = trim_wsp(pair.substr(eq + 1));
    }
    // A string with neither name nor value, such as "=", is ignored, as is one whose name and
    // value together exceed kMaxNameValue.
    if (c.name.empty() && c.value.empty()) return std::nullopt;
    if (c.name.size() + c.value.size() > CookieJar::kMaxNameValue) return std::nullopt;

    std::optional<std::int64_t> expires, max_age;
    std::optional<std::string> path;
    bool domain_given = false;
    while (!attributes.empty()) {
        attributes.remove_prefix(1);  // the ';'
        const std::size_t next = attributes.find(';');
        const std::string_view av = attributes.substr(0, next);
        attributes = next == std::string_view::npos ? std::string_view() : attributes.substr(next);
        const std::size_t eq = av.find('=');
        const std::string_view key = trim_wsp(av.substr(0, eq));
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : trim_wsp(av.substr(eq + 1));
        // An over-long attribute value drops that attribute alone, not the cookie; a later
        // attribute of the same kind overrides an earlier one.
        if (value.size() > CookieJar::kMaxAttributeValue) continue;
        if (equals_ci(key, "expires")) {
            // An unparsable date leaves Expires unset, so the cookie stays a session one unless
            // Max-Age gives a time.
            if (auto date = parse_cookie_date(value)) expires = *date;
        } else if (equals_ci(key, "max-age")) {
            // After an optional '-', anything but digits ignores the attribute. The running value
            // is clamped at kMaxAgeSeconds + 1 so long digit strings cannot overflow, and zero or
            // negative means delete at once. "Max-Age=60" with now at 1000 gives 1060.
            std::string_view digits = value;
            const bool negative = !digits.empty() && digits.front() == '-';
            if (negative) digits.remove_prefix(1);
            if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) continue;
            std::int64_t seconds = 0;
            for (char d : digits) {
                seconds = std::min<std::int64_t>(seconds * 10 + (d - '0'), kMaxAgeSeconds + 1);
            }
            max_age = negative || seconds == 0 ? kEarliest : seconds_of(now) + std::min(seconds, kMaxAgeSeconds);
        } else if (equals_ci(key, "domain")) {
            std::string_view domain = value;
            if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
            if (domain.empty()) continue;
            // Only the store's own host; a cookie for any other is not set.
            if (!equals_ci(domain, CookieJar::kHost)) return std::nullopt;
            domain_given = true;
        } else if (equals_ci(key, "path")) {
            // A Path not starting with '/' is replaced by the document's default path.
            path = !value.empty() && value.front() == '/' ? std::string(value) : default_path(document_path);
        } else if (equals_ci(key, "secure")) {
            c.secure = true;
        } else if (equals_ci(key, "httponly")) {
            return std::nullopt;  // script cannot set what script may not read
        }
    }
    // Without a Path attribute, a cookie set from "/app/page" applies under "/app".
    c.path = path ? *path : default_path(document_path);

    // Max-Age wins over Expires; either is capped at 400 days from now.
    if (auto when = max_age ? max_age : expires) {
        // kEarliest is never capped, so a delete stays a delete; any expiry at or before now, a
        // past Expires included, marks the cookie expired.
        if (*when != kEarliest && *when > seconds_of(now) + kMaxAgeSeconds) *when = seconds_of(now) + kMaxAgeSeconds;
        c.expires = *when;
        out.expired = *when <= seconds_of(now);
    }

    // The name prefixes' promises.
    const std::string_view name = c.name;
    // read prints a nameless cookie as its value alone, so such a value starting with a prefix
    // would read as a prefixed cookie; it is refused.
    if (c.name.empty() && (starts_with_ci(c.value, "__secure-") || starts_with_ci(c.value, "__host-")))
        return std::nullopt;
    if (starts_with_ci(name, "__secure-") && !c.secure) return std::nullopt;
    // __Host- also forbids a Domain attribute and requires the path to be exactly "/".
    if (starts_with_ci(name, "__host-") && (!c.secure || domain_given || c.path != "/")) return std::nullopt;
    return out;
}

bool usable(const StoredCookie& c) {
    // read joins cookies with "; " and writes "name=", so a ';' in any field or an '=' in the name
    // would change how the text splits. Such cookies are left out, as are empty, over-long,
    // control-character or badly rooted ones.
    return !(c.name.empty() && c.value.empty()) && c.name.size() + c.value.size() <= CookieJar::kMaxNameValue &&
           !c.path.empty() && c.path.front() == '/' && !has_control(c.name) && !has_control(c.value) &&
           !has_control(c.path) && c.name.find_first_of(";=") == std::string::npos &&
           c.value.find(';') == std::string::npos && c.path.find(';') == std::string::npos;
}

}  // namespace

std::optional<std::int64_t> parse_cookie_date(std::string_view text) {
    std::optional<int> hour, minute, second, day, month, year;
    std::size_t pos = 0;
    // Each token fills the first still-empty field it fits, tried as time, day, month, then year,
    // and a filled field is never overwritten. For "Wed, 21 Oct 2015 07:28:00 GMT": "Wed" and
    // "GMT" fit nothing, "21" is the day, "Oct" the month, "2015" the year (four digits are too
    // many for a day) and "07:28:00" the time.
    while (pos < text.size()) {
        while (pos < text.size() && is_date_delimiter(text[pos])) ++pos;
        std::size_t end = pos;
        while (end < text.size() && !is_date_delimiter(text[end])) ++end;
        const std::string_view token = text.substr(pos, end - pos);
        pos = end;
        if (token.empty()) continue;

        if (!hour) {
            std::string_view t = token;
            auto h = leading_number(t, 1, 2);
            if (h && !t.empty() && t.front() == ':') {
                t.remove_prefix(1);
                auto m = leading_number(t, 1, 2);
                if (m && !t.empty() && t.front() == ':') {
                    t.remove_prefix(1);
                    if (auto s = leading_number(t, 1, 2)) {
                        hour = h, minute = m, second = s;
                        continue;
                    }
                }
            }
        }
        if (!day) {
            std::string_view t = token;
            if (auto d = leading_number(t, 1, 2)) {
                day = d;
                continue;
            }
        }
        // Only the first three letters count, so "October" and "oct" both give 10.
        if (!month && token.size() >= 3) {
            static constexpr std::array<std::string_view, 12> names{"jan", "feb", "mar", "apr", "may", "jun",
                                                                    "jul", "aug", "sep", "oct", "nov", "dec"};
            bool found = false;
            for (std::size_t i = 0; i < names.size() && !found; ++i) {
                if (equals_ci(token.substr(0, 3), names[i])) {
                    month = int(i) + 1;
                    found = true;
                }
            }
            if (found) continue;
        }
        if (!year) {
            std::string_view t = token;
            if (auto y = leading_number(t, 2, 4)) year = y;
        }
    }
    if (!hour || !day || !month || !year) return std::nullopt;
    int y = *year;
    // Two-digit years 70–99 become 1970–1999 and 0–69 become 2000–2069; anything else left below
    // 1601 is refused.
    if (y >= 70 && y <= 99) y += 1900;
    if (y >= 0 && y <= 69) y += 2000;
    if (y < 1601 || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    // The day is checked against the month's real length, so 29 February passes only in leap
    // years; no time zone token is applied.
    if (*day < 1 || unsigned(*day) > days_in_month(y, unsigned(*month))) return std::nullopt;
    return days_from_civil(y, unsigned(*month), unsigned(*day)) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

bool CookieJar::set_from_script(std::string_view text, std::string_view document_path, Clock::time_point now) {
    // The result says whether the jar changed; an unparsable string returns false before any
    // purge, so expired cookies stay until a later call.
    auto parsed = parse_set_cookie(text, path_only(document_path), now);
    if (!parsed) return false;
    const std::int64_t at = seconds_of(now);
    const std::size_t before = cookies_.size();
    // Expired cookies are purged first, and that alone counts as a change.
    std::erase_if(cookies_, [at](const StoredCookie& c) { return c.expires && *c.expires <= at; });
    bool changed = cookies_.size() != before;

    StoredCookie& cookie = parsed->cookie;
    // A cookie's identity is its name and path; value, expiry and Secure may differ.
    auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const StoredCookie& c) {
        return c.name == cookie.name && c.path == cookie.path;
    });
    if (parsed->expired) {
        // A deleting cookie with no match still reports the purge, if there was one.
        if (same == cookies_.end()) return changed;
        cookies_.erase(same);
        return true;
    }
    if (same != cookies_.end()) {
        // A replaced cookie keeps its place in the creation order.
        if (*same == cookie) return changed;
        *same = std::move(cookie);
        return true;
    }
    cookies_.push_back(std::move(cookie));
    // Past kMaxCookies the oldest cookie, the first in creation order, gives way.
    if (cookies_.size() > kMaxCookies) cookies_.erase(cookies_.begin());
    return true;
}

std::string CookieJar::read(std::string_view document_path, Clock::time_point now) const {
    const std::string_view path = path_only(document_path);
    const std::int64_t at = seconds_of(now);
    std::vector<const StoredCookie*> seen;
    for (const StoredCookie& c : cookies_)
        if ((!c.expires || *c.expires > at) && path_matches(path, c.path)) seen.push_back(&c);
    // Longer paths come first, and the stable sort keeps creation order among equal lengths: with
    // a=1 on "/" and b=2 on "/x", reading "/x/y" gives "b=2; a=1".
    std::stable_sort(seen.begin(), seen.end(),
                     [](const StoredCookie* a, const StoredCookie* b) { return a->path.size() > b->path.size(); });
    std::string out;
    for (const StoredCookie* c : seen) {
        if (!out.empty()) out += "; ";
        if (!c->name.empty()) out += c->name + "=";
        out += c->value;
    }
    return out;
}

std::string CookieJar::to_json(bool with_session) const {
    nlohmann::json list = nlohmann::json::array();
    for (const StoredCookie& c : cookies_) {
        // A cookie without an expiry is a session cookie and is left out unless with_session.
        if (!c.expires && !with_session) continue;
        nlohmann::json entry{{"name", c.name}, {"value", c.value}, {"path", c.path}, {"secure", c.secure}};
        if (c.expires) entry["expires"] = *c.expires;
        list.push_back(std::move(entry));
    }
    // Compact output with non-ASCII kept as is; invalid UTF-8 in a field is replaced instead of
    // throwing.
    return nlohmann::json{{"cookies", std::move(list)}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

CookieJar CookieJar::from_json(std::string_view text, Clock::time_point now) {
    CookieJar jar;
    // Parsed without exceptions: malformed text yields a discarded value, which is not an object,
    // so the jar comes back empty.
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object() || !doc.contains("cookies") || !doc["cookies"].is_array()) return jar;
    const std::int64_t at = seconds_of(now);
    for (const nlohmann::json& e : doc["cookies"]) {
        if (!e.is_object()) continue;
        const auto text_of = [&](const char* key) -> std::optional<std::string> {
            auto it = e.find(key);
            if (it == e.end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        auto name = text_of("name"), value = text_of("value"), path = text_of("path");
        if (!name || !value || !path) continue;
        StoredCookie c{*name, *value, *path, std::nullopt, false};
        if (auto it = e.find("secure"); it != e.end() && it->is_boolean()) c.secure = it->get<bool>();
        if (auto it = e.find("expires"); it != e.end()) {
            // An expiry that is present but not an integer drops the entry; an absent one makes it
            // a session cookie.
            if (!it->is_number_integer()) continue;
            c.expires = it->get<std::int64_t>();
            if (*c.expires <= at) continue;
            // An expiry more than 400 days past now is pulled back to that limit.
            c.expires = std::min(*c.expires, at + kMaxAgeSeconds);
        }
        // Entries beyond kMaxCookies are skipped, and of two with the same name and path the first
        // is kept.
        if (!usable(c) || jar.cookies_.size() >= kMaxCookies) continue;
        const bool duplicate = std::any_of(jar.cookies_.begin(), jar.cookies_.end(), [&](const StoredCookie& o) {
            return o.name == c.name && o.path == c.path;
        });
        if (!duplicate) jar.cookies_.push_back(std::move(c));
    }
    return jar;
}

}  // namespace zelk::fw
