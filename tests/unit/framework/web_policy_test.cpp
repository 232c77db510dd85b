// What the web view may do on its own.
#include <gtest/gtest.h>

#include "platform/framework/web_policy.hpp"

using namespace zelk::fw;

TEST(WebPolicy, OnlyEmbeddedDocumentsRunAndWebAddressesGoToTheBrowser) {
    struct Case {
        const char* uri;
        WebVerdict main_frame;
        WebVerdict new_window;
        WebVerdict any_frame;
        WebVerdict redirect;
    };
    // Short aliases keep the rows readable; open_externally means the URI is handed to the system
    // browser instead of loading in the web view.
    const auto allow = WebVerdict::allow, refuse = WebVerdict::refuse, browser = WebVerdict::open_externally;
    // The rows show scheme and host compared without regard to case and a fragment ignored. For
    // the embedded scheme only the exact host localhost is accepted at the top level, so a longer
    // host or user-info before "@" is refused. data, srcdoc, javascript, ftp and an empty URI pass
    // only as navigations inside a frame, while file URIs and about:blank are refused everywhere.
    const Case cases[] = {
        {"zelkchat://localhost/index.desktop.html", allow, refuse, allow, allow},
        {"zelkchat://localhost/index.desktop.html#csp=1", allow, refuse, allow, allow},
        {"ZelkChat://LOCALHOST/index.desktop.html", allow, refuse, allow, allow},
        {"zelkchat://elsewhere/index.html", refuse, refuse, allow, refuse},
        {"zelkchat://localhost.example/index.html", refuse, refuse, allow, refuse},
        {"zelkchat://localhost@elsewhere/index.html", refuse, refuse, allow, refuse},
        {"https://example.org/a?b", browser, browser, allow, allow},
        {"HTTP://example.org/", browser, browser, allow, allow},
        {"file:///etc/passwd", refuse, refuse, refuse, refuse},
        {"FILE:///home/user/photo.png", refuse, refuse, refuse, refuse},
        {"data:text/html,<p>x</p>", refuse, refuse, allow, refuse},
        {"about:blank", refuse, refuse, refuse, refuse},
        {"About:Blank#x", refuse, refuse, refuse, refuse},
        {"about:srcdoc", refuse, refuse, allow, refuse},
        {"javascript:alert(1)", refuse, refuse, allow, refuse},
        {"ftp://127.0.0.1/x", refuse, refuse, allow, refuse},
        {"", refuse, refuse, allow, refuse},
    };
    // Streaming the URI into each expectation names the failing row, since one loop checks all
    // four entry points per row.
    for (const Case& c : cases) {
        EXPECT_EQ(main_frame_navigation(c.uri), c.main_frame) << c.uri;
        EXPECT_EQ(new_window(c.uri), c.new_window) << c.uri;
        EXPECT_EQ(any_navigation(c.uri), c.any_frame) << c.uri;
        EXPECT_EQ(redirect(c.uri), c.redirect) << c.uri;
    }
}

TEST(WebPolicy, ResponsesTheEngineWouldSaveAreRefused) {
    // Of the four pairs of flags only false then true is allowed; every other combination is
    // refused.
    EXPECT_EQ(response(false, true), WebVerdict::allow);
    EXPECT_EQ(response(true, true), WebVerdict::refuse);
    EXPECT_EQ(response(false, false), WebVerdict::refuse);
    EXPECT_EQ(response(true, false), WebVerdict::refuse);
}

TEST(WebPolicy, APageStartsAgainAtMostThreeTimesAMinute) {
    using namespace std::chrono_literals;
    // Three reloads fit in a sliding minute, and an entry exactly 60 s old has expired. Traced:
    // takes at t, t+1 and t+2 succeed, t+3 and t+59 fail, t+60 succeeds because t has aged out, a
    // second t+60 fails because t+1, t+2 and t+60 are held, and t+62 succeeds once t+1 and t+2 are
    // 61 and 60 s old.
    ReloadBudget budget;
    // Time points start an hour after the clock's epoch so the offsets below stay positive.
    const auto t = ReloadBudget::Clock::time_point(1h);
    EXPECT_TRUE(budget.take(t));
    EXPECT_TRUE(budget.take(t + 1s));
    EXPECT_TRUE(budget.take(t + 2s));
    EXPECT_FALSE(budget.take(t + 3s));
    EXPECT_FALSE(budget.take(t + 59s)) << "a refusal does not count as a reload";
    EXPECT_TRUE(budget.take(t + 60s)) << "the first reload is a minute old";
    EXPECT_FALSE(budget.take(t + 60s));
    EXPECT_TRUE(budget.take(t + 62s));
}
