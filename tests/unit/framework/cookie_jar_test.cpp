// The store documents' cookies, by the web platform's rules for a cookie
// that script sets.
#include <gtest/gtest.h>

#include "platform/framework/cookie_jar.hpp"

using namespace zelk::fw;
using namespace std::chrono_literals;

namespace {

// 2025-03-01 12:00:00 UTC.
const CookieJar::Clock::time_point kNow = CookieJar::Clock::time_point(1740830400s);
constexpr std::int64_t kNowSeconds = 1740830400;

// A jar after `steps` at `path` and kNow, read at `path`.
std::string after(std::initializer_list<const char*> steps, const char* path = "/index.desktop.html",
                  const char* read_at = nullptr) {
    CookieJar jar;
    for (const char* s : steps) jar.set_from_script(s, path, kNow);
    return jar.read(read_at ? read_at : path, kNow);
}

}  // namespace

TEST(CookieJar, WhatScriptSetsIsWhatScriptReads) {
    struct Case {
        std::initializer_list<const char*> steps;
        const char* reads;
    };
    const Case cases[] = {
        {{"a=1"}, "a=1"},
        {{"a=1", "b=2"}, "a=1; b=2"},
        {{"a=1", "a=2"}, "a=2"},
        {{" a = 1 ; path=/"}, "a=1"},
        {{"a=x=y"}, "a=x=y"},
        {{"nameless"}, "nameless"},
        {{"=v"}, "v"},
        {{"a="}, "a="},
        {{"", "=", ";path=/"}, ""},
        {{"a=1\x01"}, ""},                       // a control character: not set
        {{"a=1; HttpOnly"}, ""},                  // script may not set what it may not read
        {{"a=1; Domain=localhost"}, "a=1"},       // the store's own host
        {{"a=1; domain=.LOCALHOST"}, "a=1"},
        {{"a=1; Domain=example.org"}, ""},        // any other host: not set
        {{"a=1; Secure; SameSite=Strict"}, "a=1"},  // the store's origin counts as secure
        {{"__Secure-a=1"}, ""},
        {{"__Secure-a=1; Secure"}, "__Secure-a=1"},
        {{"__Host-a=1; Secure; Path=/"}, "__Host-a=1"},
        {{"__Host-a=1; Secure; Path=/; Domain=localhost"}, ""},
        {{"__Host-a=1; Secure; Path=/x"}, ""},
        {{"=__Host-a"}, ""},
    };
    for (const Case& c : cases) {
        std::string steps;
        for (const char* s : c.steps) steps += std::string("[") + s + "]";
        EXPECT_EQ(after(c.steps), c.reads) << steps;
    }
}

TEST(CookieJar, PathsDefaultToTheDocumentsFolderMatchWholeSegmentsAndReadLongestFirst) {
    struct Case {
        std::initializer_list<const char*> steps;
        const char* set_at;
        const char* read_at;
        const char* reads;
    };
    const Case cases[] = {
        {{"a=1"}, "/docs/page.html", "/docs/other.html", "a=1"},
        {{"a=1"}, "/docs/page.html", "/index.html", ""},         // the default path is /docs
        {{"a=1"}, "/docs/page.html", "/docsmore/x", ""},         // not a whole segment
        {{"a=1"}, "/docs/page.html", "/docs", "a=1"},
        {{"a=1; path=/docs/"}, "/", "/docs", ""},
        {{"a=1; path=/docs/"}, "/", "/docs/x", "a=1"},
        {{"a=1; path=relative"}, "/docs/page.html", "/docs/x", "a=1"},  // not a path: the default
        {{"a=1"}, "/page.html?q=/x/y#z", "/other", "a=1"},        // the query is no part of the path
        // Longer paths first; for equal paths, the earlier cookie first.
        {{"b=1; path=/", "a=2; path=/docs", "c=3; path=/"}, "/", "/docs/x", "a=2; b=1; c=3"},
        // One name on two paths is two cookies.
        {{"a=1; path=/", "a=2; path=/docs"}, "/", "/docs/x", "a=2; a=1"},
        // A replaced cookie keeps its place.
        {{"a=1", "b=2", "a=3"}, "/", "/", "a=3; b=2"},
    };
    for (const Case& c : cases) {
        std::string steps;
        for (const char* s : c.steps) steps += std::string("[") + s + "]";
        EXPECT_EQ(after(c.steps, c.set_at, c.read_at), c.reads) << steps << " at " << c.set_at << " read at "
                                                                 << c.read_at;
    }
}

TEST(CookieJar, ExpiryDeletesAndCookiesEndWhenTheirTimeComes) {
    CookieJar jar;
    EXPECT_TRUE(jar.set_from_script("keep=1; max-age=60", "/", kNow));
    EXPECT_TRUE(jar.set_from_script("until=2; expires=Sat, 01 Mar 2025 13:00:00 GMT", "/", kNow));
    EXPECT_TRUE(jar.set_from_script("session=3", "/", kNow));
    EXPECT_EQ(jar.read("/", kNow), "keep=1; until=2; session=3");
    EXPECT_EQ(jar.read("/", kNow + 61s), "until=2; session=3");
    EXPECT_EQ(jar.read("/", kNow + 2h), "session=3");

    // Deleting: an Expires in the past, Max-Age 0 or below; Max-Age wins over Expires.
    EXPECT_TRUE(jar.set_from_script("until=; expires=Thu, 01 Jan 1970 00:00:00 GMT", "/", kNow));
    EXPECT_TRUE(jar.set_from_script("session=; max-age=0", "/", kNow));
    EXPECT_EQ(jar.read("/", kNow), "keep=1");
    EXPECT_TRUE(jar.set_from_script("keep=1; max-age=-1; expires=Fri, 01 Jan 2100 00:00:00 GMT", "/", kNow));
    EXPECT_EQ(jar.read("/", kNow), "");
    EXPECT_FALSE(jar.set_from_script("never=1; max-age=0", "/", kNow)) << "deleting what is not there changes nothing";
    // Deleting needs the same path.
    jar.set_from_script("p=1; path=/docs", "/", kNow);
    jar.set_from_script("p=; max-age=0", "/", kNow);
    EXPECT_EQ(jar.read("/docs", kNow), "p=1");

    // A malformed Max-Age or Expires is ignored; the cookie lasts the session.
    jar = CookieJar();
    jar.set_from_script("m=1; max-age=12x; expires=not a date", "/", kNow);
    EXPECT_EQ(jar.cookies().at(0).expires, std::nullopt);
    // No cookie lasts more than 400 days.
    jar.set_from_script("far=1; max-age=99999999999999999999", "/", kNow);
    jar.set_from_script("later=1; expires=Fri, 01 Jan 9999 00:00:00 GMT", "/", kNow);
    EXPECT_EQ(jar.cookies().at(1).expires, kNowSeconds + 400 * 86400);
    EXPECT_EQ(jar.cookies().at(2).expires, kNowSeconds + 400 * 86400);
}

TEST(CookieJar, CookieDatesInTheFormsScriptsWrite) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> seconds;
    };
    const Case cases[] = {
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Sat, 01 Mar 2025 13:00:00 GMT", kNowSeconds + 3600},
        {"Saturday, 01-Mar-25 13:00:00 GMT", kNowSeconds + 3600},  // two-digit year
        {"Sat Mar  1 13:00:00 2025", kNowSeconds + 3600},          // asctime
        {"1 mar 2025 13:00:00", kNowSeconds + 3600},
        {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
        {"Fri, 01 Jan 1601 00:00:00 GMT", -11644473600},
        {"Thu, 31 Dec 1600 23:59:59 GMT", std::nullopt},  // before 1601
        {"Fri, 29 Feb 2025 00:00:00 GMT", std::nullopt},  // no such day
        {"Sat, 01 Mar 2025 24:00:00 GMT", std::nullopt},
        {"Sat, 01 Mar 2025 GMT", std::nullopt},           // no time
        {"Sat, 01 Foo 2025 13:00:00 GMT", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_cookie_date(c.text), c.seconds) << c.text;
}

TEST(CookieJar, KeepsAtMostItsLimitAndLimitsSizes) {
    CookieJar jar;
    for (std::size_t i = 0; i <= CookieJar::kMaxCookies; ++i) jar.set_from_script("c" + std::to_string(i) + "=1", "/", kNow);
    ASSERT_EQ(jar.cookies().size(), CookieJar::kMaxCookies);
    EXPECT_EQ(jar.cookies().front().name, "c1") << "the earliest cookie made room";

    // Name and value together: 4096 bytes are kept, 4097 are not.
    const std::string value(CookieJar::kMaxNameValue - 1, 'v');
    EXPECT_TRUE(jar.set_from_script("a=" + value, "/", kNow));
    EXPECT_FALSE(jar.set_from_script("b=" + value + "v", "/", kNow));
    // An attribute value over its limit is ignored, not the cookie.
    const std::string long_path = "/" + std::string(CookieJar::kMaxAttributeValue, 'p');
    EXPECT_TRUE(jar.set_from_script("p=1; path=" + long_path, "/docs/x", kNow));
    EXPECT_EQ(jar.cookies().back().path, "/docs");
}

TEST(CookieJar, WhatIsKeptBetweenRunsComesBackAndNothingElse) {
    CookieJar jar;
    jar.set_from_script("b=2; max-age=3600; path=/docs; secure", "/", kNow);
    jar.set_from_script("session=1", "/", kNow);
    jar.set_from_script("a=1; max-age=60", "/", kNow);

    const CookieJar kept = CookieJar::from_json(jar.to_json(false), kNow);
    ASSERT_EQ(kept.cookies().size(), 2u);
    EXPECT_EQ(kept.cookies()[0], jar.cookies()[0]);
    EXPECT_EQ(kept.cookies()[1], jar.cookies()[2]);
    EXPECT_EQ(CookieJar::from_json(jar.to_json(true), kNow).cookies(), jar.cookies());
    // What expired in between is gone.
    EXPECT_EQ(CookieJar::from_json(jar.to_json(false), kNow + 2min).cookies().size(), 1u);

    // A file that is not the jar's, or entries that break its rules, give nothing.
    for (const char* bad : {"", "not json", "[]", R"({"cookies":{}})", R"({"cookies":[1,{"name":"a"}]})",
                            R"({"cookies":[{"name":"a;b","value":"1","path":"/"}]})",
                            R"({"cookies":[{"name":"a","value":"1","path":"docs"}]})",
                            R"({"cookies":[{"name":"a","value":"1","path":"/","expires":"soon"}]})",
                            R"({"cookies":[{"name":"","value":"","path":"/"}]})"}) {
        EXPECT_TRUE(CookieJar::from_json(bad, kNow).cookies().empty()) << bad;
    }
}
