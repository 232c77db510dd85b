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
    };
    const auto allow = WebVerdict::allow, refuse = WebVerdict::refuse, browser = WebVerdict::open_externally;
    const Case cases[] = {
        {"zelkchat://localhost/index.desktop.html", allow, refuse, allow},
        {"zelkchat://localhost/index.desktop.html#csp=1", allow, refuse, allow},
        {"zelkchat://elsewhere/index.html", refuse, refuse, allow},
        {"https://example.org/a?b", browser, browser, allow},
        {"HTTP://example.org/", browser, browser, allow},
        {"file:///etc/passwd", refuse, refuse, refuse},
        {"FILE:///home/user/photo.png", refuse, refuse, refuse},
        {"data:text/html,<p>x</p>", refuse, refuse, allow},
        {"about:blank", refuse, refuse, allow},
        {"javascript:alert(1)", refuse, refuse, allow},
        {"", refuse, refuse, allow},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(main_frame_navigation(c.uri), c.main_frame) << c.uri;
        EXPECT_EQ(new_window(c.uri), c.new_window) << c.uri;
        EXPECT_EQ(any_navigation(c.uri), c.any_frame) << c.uri;
    }
}

TEST(WebPolicy, ResponsesTheEngineWouldSaveAreRefused) {
    EXPECT_EQ(response(false, true), WebVerdict::allow);
    EXPECT_EQ(response(true, true), WebVerdict::refuse);
    EXPECT_EQ(response(false, false), WebVerdict::refuse);
    EXPECT_EQ(response(true, false), WebVerdict::refuse);
}
