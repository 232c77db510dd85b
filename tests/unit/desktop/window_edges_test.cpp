/*
 * Tests how points on a window's border map to resize edges, that the handle rectangles cover each
 * pixel of the top and bottom rows exactly once, and when handles are offered at all. The cases
 * fix the geometry: 5-pixel strips along the sides and 10-pixel squares at the corners.
 */
#include <gtest/gtest.h>

#include "platform/framework/window_edges.hpp"

using zelk::fw::ResizeEdge;
using zelk::fw::resize_edge_at;

TEST(ResizeEdges, PointsOnTheBorderFindTheirEdgeCornersWin) {
    // A 1180 x 760 window, 5-pixel strips, 10-pixel corner squares.
    struct Case {
        int x, y;
        std::optional<ResizeEdge> edge;
    };
    // Boundary pairs: (590,4) lies in the top strip but (590,5) does not. (1170,3) lies in the
    // north-east square since 1180 - 10 = 1170, while (1169,3) falls back to the plain north
    // strip. Points outside the window give nullopt.
    const Case cases[] = {
        {0, 0, ResizeEdge::north_west},      {9, 9, ResizeEdge::north_west}, {10, 0, ResizeEdge::north},
        {590, 4, ResizeEdge::north},         {590, 5, std::nullopt},         {1179, 0, ResizeEdge::north_east},
        {1170, 3, ResizeEdge::north_east},   {1169, 3, ResizeEdge::north},   {0, 380, ResizeEdge::west},
        {4, 380, ResizeEdge::west},          {5, 380, std::nullopt},         {1179, 380, ResizeEdge::east},
        {1175, 380, ResizeEdge::east},       {1174, 380, std::nullopt},      {0, 759, ResizeEdge::south_west},
        {590, 755, ResizeEdge::south},       {590, 754, std::nullopt},       {1179, 759, ResizeEdge::south_east},
        {1172, 751, ResizeEdge::south_east}, {590, 380, std::nullopt},       {-1, 0, std::nullopt},
        {1180, 759, std::nullopt},           {590, 760, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        EXPECT_EQ(resize_edge_at(c.x, c.y, 1180, 760), c.edge);
    }
}

TEST(ResizeEdges, HandlesTileTheBorderWithoutOverlapOrGaps) {
    // Every pixel of the outer ring of a window belongs to exactly one handle.
    for (auto [w, h] : {std::pair{1180, 760}, std::pair{900, 620}, std::pair{24, 20}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        for (int x = 0; x < w; ++x)
            for (int y : {0, h - 1}) {
                int owners = 0;
                for (ResizeEdge e : zelk::fw::kResizeEdges) {
                    auto r = zelk::fw::resize_handle_rect(e, w, h);
                    // Adding the bool gives 0 or 1, so owners counts the handles whose rectangle
                    // holds the pixel; an edge with no rectangle counts as none.
                    owners += r && r->contains(x, y);
                }
                ASSERT_EQ(owners, 1) << x << "," << y;
            }
    }
    // Too small to hold two corners across: no handles at all.
    EXPECT_FALSE(zelk::fw::resize_handle_rect(ResizeEdge::north, 9, 600));
    // The point lookup agrees with the rectangles: even the corner pixel (0,0) has no edge in a
    // window 9 pixels wide.
    EXPECT_EQ(resize_edge_at(0, 0, 9, 600), std::nullopt);
}

TEST(ResizeEdges, OnlyANormalResizableWindowHasHandles) {
    EXPECT_TRUE(zelk::fw::resize_handles_active(true, false, false));
    EXPECT_FALSE(zelk::fw::resize_handles_active(true, true, false));    // maximised
    EXPECT_FALSE(zelk::fw::resize_handles_active(true, false, true));    // full screen
    EXPECT_FALSE(zelk::fw::resize_handles_active(false, false, false));  // fixed size
}
