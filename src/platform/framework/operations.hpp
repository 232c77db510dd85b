// The framework operations a page may call as "plugin:area|op", one table for
// all areas (app, event, notification, window, webview). Each reads its
// arguments from `call.args` and answers with a value or a rejection text.
// Whether the caller may call it at all is decided before, by the bridge.
// Main thread only.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "platform/framework/bridge_host.hpp"
#include "platform/framework/framework.hpp"
#include "platform/framework/window_port.hpp"

namespace zelk::fw {

struct OperationCall {
    BridgeHost& host;
    DocumentListeners& listeners;  // of the documents the bridge serves
    WindowPort& window;            // the caller's window
    const Json& args;
    std::string_view name;  // "plugin:area|op"
    // Runs once the request has settled (a close destroys the window after
    // its answer).
    std::function<void()> after;
};

using Operation = Result<Json> (*)(OperationCall& call);

// The operation of `name` ("plugin:area|op"), or null when this host does
// not provide it.
Operation find_operation(std::string_view name);

// Every name the table provides, in table order.
std::vector<std::string_view> provided_operations();

}  // namespace zelk::fw
