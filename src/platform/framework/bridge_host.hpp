// What the bridge core needs from the backend that embeds it, and the
// listener counts of the documents it serves. Both apart from any toolkit;
// the framework operations (operations.hpp) see only these, not the bridge.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/framework/framework.hpp"
#include "platform/framework/window_port.hpp"

namespace zelk::fw {

// ---- what the bridge needs from the backend ----------------------------------------

class BridgeHost {
public:
    virtual ~BridgeHost() = default;
    virtual App& app() = 0;
    // The window (with its web view) of a label, or null. Main thread only.
    virtual WindowPort* find_window(std::string_view label) = 0;
    // Labels of every open window, in label order. Main thread only.
    virtual std::vector<std::string> window_labels() = 0;
    // Sends an event into one window's document, if it listens. Main thread only.
    virtual Status emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;
    // The web engine's version, "major.minor.micro". Any thread.
    virtual std::string engine_version() = 0;
    // Runs `fn` on the main thread: at once there, else queued without
    // waiting. Work queued from one thread runs in the order it was queued,
    // so an event sent before an answer reaches the page before it. Any
    // thread.
    virtual void post_to_main(std::function<void()> fn) = 0;
};

// ---- events a document listens to ----------------------------------------------

// Listener counts per window for its current document: events nobody listens
// to are not sent into the page at all. Main thread only.
class DocumentListeners {
public:
    void add(std::string_view label, std::string_view event);
    void remove(std::string_view label, std::string_view event);
    // A new document (or none) in the window: it listens to nothing yet.
    void reset(std::string_view label);
    bool listens(std::string_view label, std::string_view event) const;

private:
    std::map<std::string, std::map<std::string, int, std::less<>>, std::less<>> counts_;
};

}  // namespace zelk::fw
