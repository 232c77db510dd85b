/*
 * Implements each framework operation as a free function over an OperationCall, and lists them in
 * one constant name table. find_operation searches that table and provided_operations lists it in
 * order. Handlers read arguments through OpArgs, act on the caller's window, the host or the
 * document listeners, and answer with a Json value or, through fail, a rejection text. Several
 * names share one handler, and some answers are fixed values rather than queries.
 */
#include "platform/framework/operations.hpp"

#include <array>
#include <utility>

#include "platform/framework/op_args.hpp"

namespace zelk::fw {

namespace {

// Sizes and points go to the page as plain objects with integer fields.
Json size_json(PixelSize s) { return Json{{"width", s.width}, {"height", s.height}}; }
Json point_json(PixelPoint p) { return Json{{"x", p.x}, {"y", p.y}}; }

// No monitor answers JSON null; a monitor without a name keeps its other fields and carries null
// for the name.
Json monitor_json(const std::optional<MonitorInfo>& m) {
    if (!m) return nullptr;
    return Json{{"name", m->name ? Json(*m->name) : Json(nullptr)},
                {"size", size_json(m->size)},
                {"position", point_json(m->position)},
                {"scaleFactor", m->scale_factor}};
}

// Operations with nothing to report answer null.
Json done() { return nullptr; }

// Wrapping the text as unexpected lets it convert to any Result, so every handler rejects the same
// way.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// ---- window| -----------------------------------------------------------------------

Result<Json> start_dragging(OperationCall& c) {
    c.window.start_dragging();
    return done();
}

Result<Json> minimize(OperationCall& c) {
    c.window.minimize();
    return done();
}

Result<Json> toggle_maximize(OperationCall& c) {
    c.window.toggle_maximize();
    return done();
}

// offer_close decides whether the close goes ahead. Destruction is left to c.after, so the window
// still exists while the answer is delivered; the lambda holds the window by reference.
Result<Json> close(OperationCall& c) {
    // A close from the page is a close request like any other.
    if (c.window.offer_close()) c.after = [&window = c.window] { window.destroy(); };
    return done();
}

Result<Json> request_user_attention(OperationCall& c) {
    // null ends the request; a kind (1 critical, 2 informational) starts one.
    const OpArgs args(c.name, c.args);
    const Json& value = args.get("value");
    // Only null versus number matters: any number, not just 1 or 2, turns urgency on, and null
    // turns it off.
    if (!value.is_null() && !value.is_number()) return fail(args.wrong_type("value", "a number or null"));
    c.window.set_urgent(!value.is_null());
    return done();
}

// Each of these answers one field of the window's current flags.
Result<Json> is_focused(OperationCall& c) { return c.window.flags().focused; }
Result<Json> is_maximized(OperationCall& c) { return c.window.flags().maximized; }
Result<Json> is_minimized(OperationCall& c) { return c.window.flags().minimized; }
Result<Json> is_fullscreen(OperationCall& c) { return c.window.flags().fullscreen; }
Result<Json> is_visible(OperationCall& c) { return c.window.flags().visible; }
Result<Json> is_decorated(OperationCall& c) { return c.window.flags().decorated; }
Result<Json> is_resizable(OperationCall& c) { return c.window.flags().resizable; }
Result<Json> is_always_on_top(OperationCall& c) { return c.window.flags().always_on_top; }
// Shared by the is_maximizable, is_minimizable, is_closable and is_enabled entries, which always
// answer true.
Result<Json> always_true(OperationCall&) { return true; }

Result<Json> inner_size(OperationCall& c) { return size_json(c.window.inner_size()); }
Result<Json> outer_size(OperationCall& c) { return size_json(c.window.outer_size()); }
Result<Json> inner_position(OperationCall& c) { return point_json(c.window.inner_position()); }
Result<Json> outer_position(OperationCall& c) { return point_json(c.window.outer_position()); }
Result<Json> scale_factor(OperationCall& c) { return c.window.scale_factor(); }
Result<Json> title(OperationCall& c) { return c.window.title(); }
// Answers "dark" or "light" from the window's preference, never null.
Result<Json> theme(OperationCall& c) { return c.window.prefers_dark_theme() ? "dark" : "light"; }

Result<Json> get_all_windows(OperationCall& c) {
    Json labels = Json::array();
    // Labels come from the host, so the list covers every window it knows, not just the caller's.
    for (const std::string& label : c.host.window_labels()) labels.push_back(label);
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
    const OpArgs args(c.name, c.args);
    auto x = args.integer_coordinate("x");
    if (!x) return fail(x.error());
    auto y = args.integer_coordinate("y");
    if (!y) return fail(y.error());
    // Coordinates are already clamped into int; a point on no monitor answers null.
    return monitor_json(c.window.monitor_at({*x, *y}));
}

Result<Json> cursor_position(OperationCall& c) { return point_json(c.window.cursor_position()); }

// ---- webview| ----------------------------------------------------------------------

Result<Json> get_all_webviews(OperationCall& c) {
    Json views = Json::array();
    // Each window is reported as one web view whose label equals the window's own.
    for (const std::string& label : c.host.window_labels()) views.push_back({{"label", label}, {"windowLabel", label}});
    return views;
}

// ---- event| ------------------------------------------------------------------------

Result<Json> listen(OperationCall& c) {
    const OpArgs args(c.name, c.args);
    auto event = args.string("event");
    if (!event) return fail(event.error());
    // The page's own id for the handler; the answer hands it back.
    const Json& handler = args.get("handler");
    // The handler id is only type-checked; registration goes by window label and event name.
    if (!handler.is_null() && !handler.is_number()) return fail(args.wrong_type("handler", "a number"));
    c.listeners.add(c.window.label(), *event);
    // Hands the page's handler id back unchanged, or 0 when none was given.
    return handler.is_null() ? Json(0) : handler;
}

Result<Json> unlisten(OperationCall& c) {
    const OpArgs args(c.name, c.args);
    auto event = args.string("event");
    if (!event) return fail(event.error());
    const Json& id = args.get("eventId");
    // eventId is only type-checked; removal goes by the caller's window label and the event name.
    if (!id.is_null() && !id.is_number()) return fail(args.wrong_type("eventId", "a number"));
    c.listeners.remove(c.window.label(), *event);
    return done();
}

Result<Json> emit(OperationCall& c) {
    const OpArgs args(c.name, c.args);
    auto event = args.string("event");
    if (!event) return fail(event.error());
    // An absent payload reaches the app as JSON null, because get returns null for a missing key;
    // an emit failure becomes the rejection.
    if (auto sent = c.host.app().emit(*event, args.get("payload")); !sent) return fail(sent.error());
    return done();
}

Result<Json> emit_to(OperationCall& c) {
    const OpArgs args(c.name, c.args);
    auto event = args.string("event");
    if (!event) return fail(event.error());
    // The target is a label, or an object that holds one.
    const Json& target = args.get("target");
    std::string label;
    if (target.is_string()) {
        label = target.get<std::string>();
    } else if (target.is_object()) {
        auto inner = args.nested("target", target).string("label");
        if (!inner) return fail(inner.error());
        label = *inner;
    } else {
        return fail(args.wrong_type("target", "a string or an object with a label"));
    }
    // The label is passed to the host as given; any failure the host reports, such as an unknown
    // target, becomes the rejection.
    if (auto sent = c.host.emit_to(label, *event, args.get("payload")); !sent) return fail(sent.error());
    return done();
}

// ---- app| --------------------------------------------------------------------------

Result<Json> app_name(OperationCall& c) { return c.host.app().context().product_name; }
Result<Json> app_version(OperationCall& c) { return c.host.app().context().version; }
Result<Json> app_identifier(OperationCall& c) { return c.host.app().context().identifier; }
Result<Json> framework_version(OperationCall& c) { return c.host.engine_version(); }
// Backs supports_multiple_windows, answered as false without any query.
Result<Json> always_false(OperationCall&) { return false; }
// Backs bundle_type, which answers null.
Result<Json> nothing(OperationCall&) { return done(); }

// ---- notification| -----------------------------------------------------------------

Result<Json> granted_true(OperationCall&) { return true; }
// Permission queries answer fixed grants; nothing asks the user or the system.
Result<Json> granted(OperationCall&) { return "granted"; }
Result<Json> check_permissions(OperationCall&) { return Json{{"display", "granted"}}; }

Result<Json> notify(OperationCall& c) {
    // The fields come inside "options", or at the top level.
    const OpArgs top(c.name, c.args);
    const Json& options = top.get("options");
    if (!options.is_null() && !options.is_object()) return fail(top.wrong_type("options", "an object"));
    // With an options object the fields are read through a nested reader, so errors name
    // options.title; otherwise they are read from the top level. A missing title or body becomes
    // an empty string.
    const OpArgs args = options.is_object() ? top.nested("options", options) : top;
    auto title = args.optional_string("title");
    if (!title) return fail(title.error());
    auto body = args.optional_string("body");
    if (!body) return fail(body.error());
    if (auto shown = c.host.app().notify(*title, *body); !shown) return fail(shown.error());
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

// A linear scan in table order; the first matching name wins, and an unknown name yields null.
Operation find_operation(std::string_view name) {
    for (const auto& [op_name, op] : kOperations)
        if (op_name == name) return op;
    return nullptr;
}

// Names are views into the constant table, so they stay valid for the whole program.
std::vector<std::string_view> provided_operations() {
    std::vector<std::string_view> names;
    for (const auto& entry : kOperations) names.push_back(entry.first);
    return names;
}

}  // namespace zelk::fw
