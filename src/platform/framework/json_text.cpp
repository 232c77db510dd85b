#include "platform/framework/json_text.hpp"

#include <utility>
#include <vector>

namespace zelk::fw {

namespace {

struct TooDeep {};

}  // namespace

Result<Json> parse_page_json(std::string_view text) {
    // What a call without arguments sends.
    if (text == "{}") return Json::object();
    // The parser itself keeps its own stack; the bound keeps values that
    // later code would walk recursively (copy, write) out of the host.
    const Json::parser_callback_t bound = [](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            std::size_t(depth) >= kMaxJsonNesting)
            throw TooDeep{};
        return true;
    };
    try {
        return Json::parse(text, bound);
    } catch (const TooDeep&) {
        return std::unexpected(std::string(kNestedTooDeeply));
    } catch (const std::exception&) {
        return std::unexpected(std::string(kMalformedRequest));
    }
}

std::size_t json_nesting(const Json& value, std::size_t limit) {
    if (!value.is_structured()) return 0;
    std::size_t deepest = 0;
    std::vector<std::pair<const Json*, std::size_t>> todo{{&value, 0}};
    while (!todo.empty()) {
        auto [v, depth] = todo.back();
        todo.pop_back();
        if (!v->is_structured()) continue;
        ++depth;
        if (depth > deepest) deepest = depth;
        if (deepest > limit) break;
        for (const Json& child : *v)
            if (child.is_structured()) todo.emplace_back(&child, depth);
    }
    return deepest;
}

Result<std::string> to_json_text(const Json& value) {
    if (json_nesting(value) > kMaxJsonNesting)
        return std::unexpected(std::string("the value is nested more than 128 levels deep"));
    try {
        return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("the value cannot be written as JSON: ") + e.what());
    }
}

Result<std::string> event_text(std::string_view event, const Json& payload) {
    // Written piece by piece: wrapping the payload in a new value would copy it.
    if (json_nesting(payload) + 1 > kMaxJsonNesting)
        return std::unexpected(std::string("the event payload is nested more than 127 levels deep"));
    auto name = to_json_text(Json(std::string(event)));
    if (!name) return name;
    auto body = to_json_text(payload);
    if (!body) return body;
    return "{\"event\":" + *name + ",\"payload\":" + *body + "}";
}

}  // namespace zelk::fw
