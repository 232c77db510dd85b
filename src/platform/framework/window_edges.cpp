/*
 * Computes the eight resize handles of a frameless window from its size and frame depths, finds
 * the handle under a point, and names each handle's cursor. Hit testing walks kResizeEdges in
 * order, so a corner square is found before the edge strip that shares its pixels.
 */
#include "platform/framework/window_edges.hpp"

#include <algorithm>

namespace zelk::fw {

bool resize_handles_active(bool resizable, bool maximized, bool fullscreen) {
    return resizable && !maximized && !fullscreen;
}

std::optional<EdgeRect> resize_handle_rect(ResizeEdge edge, int width, int height, ResizeFrame frame) {
    const int b = frame.border;
    // Corners never take more than half of a side, so the opposite handles never meet.
    const int c = std::min({frame.corner, width / 2, height / 2});
    // With the default frame in a 30 × 18 window, c = min(10, 15, 9) = 9, so corners are 9 × 9 and
    // the north strip is {9, 0, 12, 5}. A side under 10 pixels makes c fall below the border of 5,
    // and then no handle exists at all.
    if (b <= 0 || c < b || width < 2 * c || height < 2 * c) return std::nullopt;
    switch (edge) {
        case ResizeEdge::north_west: return EdgeRect{0, 0, c, c};
        case ResizeEdge::north_east: return EdgeRect{width - c, 0, c, c};
        case ResizeEdge::south_west: return EdgeRect{0, height - c, c, c};
        case ResizeEdge::south_east: return EdgeRect{width - c, height - c, c, c};
        case ResizeEdge::north: return EdgeRect{c, 0, width - 2 * c, b};
        case ResizeEdge::south: return EdgeRect{c, height - b, width - 2 * c, b};
        case ResizeEdge::west: return EdgeRect{0, c, b, height - 2 * c};
        case ResizeEdge::east: return EdgeRect{width - b, c, b, height - 2 * c};
    }
    // Reached only for a value outside the enum's named edges.
    return std::nullopt;
}

std::optional<ResizeEdge> resize_edge_at(int x, int y, int width, int height, ResizeFrame frame) {
    for (ResizeEdge edge : kResizeEdges) {
        auto rect = resize_handle_rect(edge, width, height, frame);
        // The first handle containing the point wins; with no handles, as in a tiny window, every
        // point gives none.
        if (rect && rect->contains(x, y)) return edge;
    }
    return std::nullopt;
}

const char* resize_cursor_name(ResizeEdge edge) {
    switch (edge) {
        case ResizeEdge::north_west: return "nw-resize";
        case ResizeEdge::north: return "n-resize";
        case ResizeEdge::north_east: return "ne-resize";
        case ResizeEdge::west: return "w-resize";
        case ResizeEdge::east: return "e-resize";
        case ResizeEdge::south_west: return "sw-resize";
        case ResizeEdge::south: return "s-resize";
        case ResizeEdge::south_east: return "se-resize";
    }
    // Reached only for a value outside the enum's named edges.
    return "default";
}

}  // namespace zelk::fw
