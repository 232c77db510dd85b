// The little a framework operation needs from one native window. The toolkit
// backend implements it (gtk/window.cpp), the fake records it (fake/). Sizes
// and positions are physical pixels. Main thread only, like the operations
// that use it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelk::fw {

struct PixelSize {
    int width = 0;
    int height = 0;
};

struct PixelPoint {
    int x = 0;
    int y = 0;
};

struct MonitorInfo {
    std::optional<std::string> name;
    PixelSize size;
    PixelPoint position;
    int scale_factor = 1;
};

struct WindowFlags {
    bool focused = false;
    bool maximized = false;
    bool minimized = false;
    bool fullscreen = false;
    bool visible = false;
    bool decorated = false;
    bool resizable = false;
    bool always_on_top = false;
};

class WindowPort {
public:
    virtual ~WindowPort() = default;

    virtual const std::string& label() const = 0;

    // ---- actions ----
    virtual void start_dragging() = 0;
    virtual void minimize() = 0;
    virtual void toggle_maximize() = 0;
    // Offers a close to the host's window hook; true when it was not prevented.
    virtual bool offer_close() = 0;
    virtual void destroy() = 0;
    virtual void set_urgent(bool urgent) = 0;

    // ---- facts ----
    virtual WindowFlags flags() = 0;
    virtual PixelSize inner_size() = 0;
    virtual PixelSize outer_size() = 0;
    virtual PixelPoint inner_position() = 0;
    virtual PixelPoint outer_position() = 0;
    virtual int scale_factor() = 0;
    virtual std::string title() = 0;
    virtual bool prefers_dark_theme() = 0;
    virtual std::optional<MonitorInfo> current_monitor() = 0;
    virtual std::optional<MonitorInfo> primary_monitor() = 0;
    virtual std::vector<MonitorInfo> monitors() = 0;
    virtual std::optional<MonitorInfo> monitor_at(PixelPoint point) = 0;
    virtual PixelPoint cursor_position() = 0;
};

}  // namespace zelk::fw
