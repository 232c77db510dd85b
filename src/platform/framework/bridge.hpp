// The native side of the command bridge, apart from any toolkit: how
// requests and answers are framed, the permission check, the routing of a
// request to a framework operation or to the host's command handler, and the
// events each document listens to. The backend hands it what the web engine
// says about the caller and carries the answers back into the page.
//
// Framing. A page sends the requests of one event-loop turn as one batch:
// entries "id\nname\nargs" joined by U+0001, which neither JSON text nor a
// valid name holds. Answers go back as "id\nok\nvalue" entries ("1" for a
// resolution, "0" for a rejection), joined the same way.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/framework/framework.hpp"
#include "platform/framework/permissions.hpp"
#include "platform/framework/window_port.hpp"

namespace zelk::fw {

// ---- framing -------------------------------------------------------------------

inline constexpr char kBatchSeparator = '\x01';

struct BatchEntry {
    std::string_view id;
    std::string_view name;
    std::optional<std::string_view> args;  // absent: the entry ends after its name
};

// The entries of one batch, in order. An entry without an id has nobody to
// answer and is left out. Every byte counts, NUL included.
std::vector<BatchEntry> split_batch(std::string_view message);

// One answer entry; `json_text` is one JSON value.
std::string frame_answer(std::string_view id, bool ok, std::string_view json_text);

// ---- what the bridge needs from the backend ----------------------------------------

class BridgeHost {
public:
    virtual ~BridgeHost() = default;
    virtual App& app() = 0;
    // The window (with its web view) of a label, or null. Main thread only.
    virtual WindowPort* find_window(std::string_view label) = 0;
    // Labels of every open window, in label order. Main thread only.
    virtual std::vector<std::string> window_labels() = 0;
    // Sends an event into one window's document. Main thread only.
    virtual Status emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;
    // The web engine's version, "major.minor.micro". Any thread.
    virtual std::string engine_version() = 0;
    // Runs `fn` on the main thread: at once there, else queued. Any thread.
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

// ---- the bridge ----------------------------------------------------------------

class Bridge {
public:
    Bridge(BridgeHost& host, InvokeHandler handler);

    // Handles one batch from the document of `caller`. Main thread only.
    // Returns the answers of the requests that settled while it ran ("" when
    // none did); each later answer goes to `late`, on the main thread.
    std::string handle_batch(std::string_view message, const Caller& caller,
                             std::function<void(std::string entry)> late);

    // Routes one request: a framework operation ("plugin:...") after the
    // permission check, else the host's command handler. Whatever it throws
    // rejects this request only. Main thread only.
    void dispatch(const Caller& caller, const std::string& name, Json args, Resolver resolver);

    DocumentListeners& listeners() { return listeners_; }
    BridgeHost& host() { return host_; }

private:
    void route(const Caller& caller, const std::string& name, Json args, Resolver& resolver);

    BridgeHost& host_;
    InvokeHandler handler_;
    DocumentListeners listeners_;
};

}  // namespace zelk::fw
