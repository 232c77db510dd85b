// Resize handles of a frameless window: thin strips along its four edges and
// small squares at its four corners, inside the window's own area. The GTK
// window places one input widget per handle where these functions say.
// Toolkit-free; any thread.
#pragma once

#include <array>
#include <optional>

namespace zelk::fw {

enum class ResizeEdge { north_west, north, north_east, west, east, south_west, south, south_east };

// Corners first: where a corner square and an edge strip overlap, the corner
// wins, so the toolkit stacks the handles in this order's reverse.
inline constexpr std::array<ResizeEdge, 8> kResizeEdges{
    ResizeEdge::north_west, ResizeEdge::north_east, ResizeEdge::south_west, ResizeEdge::south_east,
    ResizeEdge::north,      ResizeEdge::south,      ResizeEdge::west,       ResizeEdge::east,
};

struct EdgeRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const EdgeRect&) const = default;
    bool contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

struct ResizeFrame {
    int border = 5;   // depth of an edge strip, in logical pixels
    int corner = 10;  // side of a corner square
};

// Whether the window offers resize handles at all: a maximised or full-screen
// window (or one the configuration makes fixed) has none.
bool resize_handles_active(bool resizable, bool maximized, bool fullscreen);

// The handle of `edge` in a window of `width` × `height` logical pixels; none
// when the window is too small to hold it.
std::optional<EdgeRect> resize_handle_rect(ResizeEdge edge, int width, int height, ResizeFrame frame = {});

// The handle under the point (x, y), corners before edges; none in the inner area.
std::optional<ResizeEdge> resize_edge_at(int x, int y, int width, int height, ResizeFrame frame = {});

// The pointer shape of a handle, by its standard cursor name.
const char* resize_cursor_name(ResizeEdge edge);

}  // namespace zelk::fw
