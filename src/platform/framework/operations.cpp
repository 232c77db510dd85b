#include "platform/framework/operations.hpp"

#include <array>
#include <utility>

#include "platform/framework/bridge.hpp"

namespace zelk::fw {

namespace {

Json size_json(PixelSize s) { return Json{{"width", s.width}, {"height", s.height}}; }
Json point_json(PixelPoint p) { return Json{{"x", p.x}, {"y", p.y}}; }

Json monitor_json(const std::optional<MonitorInfo>& m) {
    if (!m) return nullptr;
    return Json{{"name", m->name ? Json(*m->name) : Json(nullptr)},
                {"size", size_json(m->size)},
                {"position", point_json(m->position)},
                {"scaleFactor", m->scale_factor}};
}

Json done() { return nullptr; }

// ---- window| -----------------------------------------------------------------------

Result<Json> start_dragging(OperationCall& c) { return c.window.start_dragging(), done(); }
Result<Json> minimize(OperationCall& c) { return c.window.minimize(), done(); }
Result<Json> toggle_maximize(OperationCall& c) { return c.window.toggle_maximize(), done(); }

Result<Json> close(OperationCall& c) {
    // A close from the page is a close request like any other.
    if (c.window.offer_close()) c.after = [&window = c.window] { window.destroy(); };
    return done();
}

Result<Json> request_user_attention(OperationCall& c) {
    c.window.set_urgent(!c.args.value("value", Json()).is_null());
    return done();
}

Result<Json> is_focused(OperationCall& c) { return c.window.flags().focused; }
Result<Json> is_maximized(OperationCall& c) { return c.window.flags().maximized; }
Result<Json> is_minimized(OperationCall& c) { return c.window.flags().minimized; }
Result<Json> is_fullscreen(OperationCall& c) { return c.window.flags().fullscreen; }
Result<Json> is_visible(OperationCall& c) { return c.window.flags().visible; }
Result<Json> is_decorated(OperationCall& c) { return c.window.flags().decorated; }
Result<Json> is_resizable(OperationCall& c) { return c.window.flags().resizable; }
Result<Json> is_always_on_top(OperationCall& c) { return c.window.flags().always_on_top; }
Result<Json> always_true(OperationCall&) { return true; }

Result<Json> inner_size(OperationCall& c) { return size_json(c.window.inner_size()); }
Result<Json> outer_size(OperationCall& c) { return size_json(c.window.outer_size()); }
Result<Json> inner_position(OperationCall& c) { return point_json(c.window.inner_position()); }
Result<Json> outer_position(OperationCall& c) { return point_json(c.window.outer_position()); }
Result<Json> scale_factor(OperationCall& c) { return c.window.scale_factor(); }
Result<Json> title(OperationCall& c) { return c.window.title(); }
Result<Json> theme(OperationCall& c) { return c.window.prefers_dark_theme() ? "dark" : "light"; }

Result<Json> get_all_windows(OperationCall& c) {
    Json labels = Json::array();
    for (const std::string& label : c.bridge.host().window_labels()) labels.push_back(label);
    return labels;
}

Result<Json> current_monitor(OperationCall& c) { return monitor_json(c.window.current_monitor()); }
Result<Json> primary_monitor(OperationCall& c) { return monitor_json(c.window.primary_monitor()); }

Result<Json> available_monitors(OperationCall& c) {
    Json list = Json::array();
    for (const MonitorInfo& m : c.window.monitors()) list.push_back(monitor_json(m));
    return list;
}

Result<Json> monitor_from_point(OperationCall& c) {
    const int x = c.args.value("x", 0.0), y = c.args.value("y", 0.0);
    return monitor_json(c.window.monitor_at({x, y}));
}

Result<Json> cursor_position(OperationCall& c) { return point_json(c.window.cursor_position()); }

// ---- webview| ----------------------------------------------------------------------

Result<Json> get_all_webviews(OperationCall& c) {
    Json views = Json::array();
    for (const std::string& label : c.bridge.host().window_labels())
        views.push_back({{"label", label}, {"windowLabel", label}});
    return views;
}

// ---- event| ------------------------------------------------------------------------

Result<Json> listen(OperationCall& c) {
    if (!c.args.contains("event") || !c.args["event"].is_string())
        return std::unexpected(std::string("listen needs an event name"));
    c.bridge.listeners().add(c.window.label(), c.args["event"].get<std::string>());
    return c.args.value("handler", Json(0));
}

Result<Json> unlisten(OperationCall& c) {
    if (c.args.contains("event") && c.args["event"].is_string())
        c.bridge.listeners().remove(c.window.label(), c.args["event"].get<std::string>());
    return done();
}

Result<Json> emit(OperationCall& c) {
    if (!c.args.contains("event") || !c.args["event"].is_string())
        return std::unexpected(std::string("emit needs an event name"));
    if (auto sent = c.bridge.host().app().emit(c.args["event"].get<std::string>(), c.args.value("payload", Json()));
        !sent)
        return std::unexpected(sent.error());
    return done();
}

Result<Json> emit_to(OperationCall& c) {
    if (!c.args.contains("event") || !c.args["event"].is_string())
        return std::unexpected(std::string("emit_to needs an event name"));
    Json target = c.args.value("target", Json());
    std::string label = target.is_string() ? target.get<std::string>() : target.value("label", std::string());
    if (auto sent = c.bridge.host().emit_to(label, c.args["event"].get<std::string>(), c.args.value("payload", Json()));
        !sent)
        return std::unexpected(sent.error());
    return done();
}

// ---- app| --------------------------------------------------------------------------

Result<Json> app_name(OperationCall& c) { return c.bridge.host().app().context().product_name; }
Result<Json> app_version(OperationCall& c) { return c.bridge.host().app().context().version; }
Result<Json> app_identifier(OperationCall& c) { return c.bridge.host().app().context().identifier; }
Result<Json> framework_version(OperationCall& c) { return c.bridge.host().engine_version(); }
Result<Json> always_false(OperationCall&) { return false; }
Result<Json> nothing(OperationCall&) { return done(); }

// ---- notification| -----------------------------------------------------------------

Result<Json> granted_true(OperationCall&) { return true; }
Result<Json> granted(OperationCall&) { return "granted"; }
Result<Json> check_permissions(OperationCall&) { return Json{{"display", "granted"}}; }

Result<Json> notify(OperationCall& c) {
    const Json& options = c.args.contains("options") ? c.args["options"] : c.args;
    const std::string title = options.value("title", std::string());
    const std::string body = options.value("body", std::string());
    if (auto shown = c.bridge.host().app().notify(title, body); !shown) return std::unexpected(shown.error());
    return done();
}

// ---- the table -------------------------------------------------------------------

constexpr std::pair<std::string_view, Operation> kOperations[] = {
    {"plugin:window|start_dragging", start_dragging},
    {"plugin:window|minimize", minimize},
    {"plugin:window|toggle_maximize", toggle_maximize},
    {"plugin:window|internal_toggle_maximize", toggle_maximize},
    {"plugin:window|close", close},
    {"plugin:window|request_user_attention", request_user_attention},
    {"plugin:window|is_focused", is_focused},
    {"plugin:window|is_maximized", is_maximized},
    {"plugin:window|is_minimized", is_minimized},
    {"plugin:window|is_fullscreen", is_fullscreen},
    {"plugin:window|is_visible", is_visible},
    {"plugin:window|is_decorated", is_decorated},
    {"plugin:window|is_resizable", is_resizable},
    {"plugin:window|is_maximizable", always_true},
    {"plugin:window|is_minimizable", always_true},
    {"plugin:window|is_closable", always_true},
    {"plugin:window|is_enabled", always_true},
    {"plugin:window|is_always_on_top", is_always_on_top},
    {"plugin:window|inner_size", inner_size},
    {"plugin:window|outer_size", outer_size},
    {"plugin:window|inner_position", inner_position},
    {"plugin:window|outer_position", outer_position},
    {"plugin:window|scale_factor", scale_factor},
    {"plugin:window|title", title},
    {"plugin:window|theme", theme},
    {"plugin:window|get_all_windows", get_all_windows},
    {"plugin:window|current_monitor", current_monitor},
    {"plugin:window|primary_monitor", primary_monitor},
    {"plugin:window|available_monitors", available_monitors},
    {"plugin:window|monitor_from_point", monitor_from_point},
    {"plugin:window|cursor_position", cursor_position},

    {"plugin:webview|webview_size", inner_size},
    {"plugin:webview|webview_position", inner_position},
    {"plugin:webview|get_all_webviews", get_all_webviews},

    {"plugin:event|listen", listen},
    {"plugin:event|unlisten", unlisten},
    {"plugin:event|emit", emit},
    {"plugin:event|emit_to", emit_to},

    {"plugin:app|name", app_name},
    {"plugin:app|version", app_version},
    {"plugin:app|identifier", app_identifier},
    {"plugin:app|framework_version", framework_version},
    {"plugin:app|supports_multiple_windows", always_false},
    {"plugin:app|bundle_type", nothing},

    {"plugin:notification|is_permission_granted", granted_true},
    {"plugin:notification|request_permission", granted},
    {"plugin:notification|permission_state", granted},
    {"plugin:notification|check_permissions", check_permissions},
    {"plugin:notification|notify", notify},
    {"plugin:notification|show", notify},
};

}  // namespace

Operation find_operation(std::string_view name) {
    for (const auto& [op_name, op] : kOperations)
        if (op_name == name) return op;
    return nullptr;
}

std::vector<std::string_view> provided_operations() {
    std::vector<std::string_view> names;
    for (const auto& entry : kOperations) names.push_back(entry.first);
    return names;
}

}  // namespace zelk::fw
