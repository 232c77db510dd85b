// The permission check that guards every call from a page, apart from the web
// engine. The caller's facts come from the engine, never from page script.
#pragma once

#include <string>
#include <string_view>

#include "platform/framework/context.hpp"

namespace zelk::fw {

struct Caller {
    std::string window_label;
    std::string webview_label;
    bool local = false;  // content served from the embedded asset store
};

// Glob match of a label pattern ('*' any run, '?' one character).
bool label_matches(std::string_view pattern, std::string_view label);

// A framework operation ("plugin:area|op") runs only under a grant whose
// context and window (or web-view) pattern match the caller.
bool operation_permitted(const PermissionTable& table, std::string_view operation, const Caller& caller);

// An application command runs for local content when the application
// declares no grants for its own commands; content from elsewhere never.
bool command_permitted(const PermissionTable& table, std::string_view command, const Caller& caller);

}  // namespace zelk::fw
