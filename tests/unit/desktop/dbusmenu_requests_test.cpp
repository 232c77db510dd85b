#include "platform/framework/dbusmenu_requests.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using zelk::fw::gtk::menu_ids_to_answer;
using zelk::fw::gtk::MenuEvents;
using Ids = std::vector<std::int32_t>;

TEST(MenuRequests, GroupPropertiesAnswerEachKnownIdOnceAndIgnoreTheRest) {
    struct Case {
        Ids asked;
        Ids answered;
    };
    const Case cases[] = {
        {{}, {}},
        {{0, 1, 2, 3}, {0, 1, 2, 3}},
        {{3, 1}, {3, 1}},                  // in the order asked
        {{2, 2, 0, 2, 0}, {2, 0}},         // repeats once
        {{-1, 4, 99, 1, INT32_MIN}, {1}},  // unknown ids left out
    };
    for (const Case& c : cases) EXPECT_EQ(menu_ids_to_answer(c.asked, 3), c.answered);

    // A request far larger than the menu gets an answer the menu's size.
    Ids flood;
    for (int i = 0; i < 900'000; ++i) flood.push_back(std::int32_t(i % 7) - 1);
    EXPECT_EQ(menu_ids_to_answer(flood, 3), (Ids{0, 1, 2, 3}));
}

TEST(MenuRequests, EventsClickEachEnabledItemOnceAndReportEachUnknownIdOnce) {
    // Items 1 and 3 enabled, item 2 disabled.
    MenuEvents events({true, false, true});
    for (int i = 0; i < 100'000; ++i) {
        events.add(3, "clicked");
        events.add(1, "clicked");
    }
    events.add(2, "clicked");  // disabled
    events.add(0, "clicked");  // the root
    events.add(1, "hovered");  // does nothing
    events.add(3, "opened");
    for (int i = 0; i < 1000; ++i) {
        events.add(7, "clicked");
        events.add(-5, "hovered");
    }
    EXPECT_EQ(events.clicks(), (Ids{3, 1}));
    EXPECT_EQ(events.unknown_ids(), (Ids{7, -5}));

    MenuEvents quiet({true});
    quiet.add(1, "hovered");
    quiet.add(0, "closed");
    EXPECT_TRUE(quiet.clicks().empty());
    EXPECT_TRUE(quiet.unknown_ids().empty());
}
