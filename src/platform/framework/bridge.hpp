// The native side of the command bridge, apart from any toolkit: how
// requests and answers are framed, the permission check, the routing of a
// request to a framework operation or to the host's command handler, and the
// events each document listens to. The backend hands it what the web engine
// says about the caller and carries the answers back into the page.
//
// Framing. A page sends the requests of one event-loop turn as one batch:
// entries "id\nname\nargs" joined by U+0001, which neither JSON text nor a
// valid name holds; an entry "id\nname" has the arguments {}. Answers go
// back as "id\nok\nvalue" entries ("1" for a resolution, "0" for a
// rejection), joined the same way. A batch over kMaxBatchBytes is refused
// whole before any of it is decoded; arguments nested deeper than
// kMaxJsonNesting refuse their own request (json_text.hpp).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/framework/bridge_host.hpp"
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

// ---- the bridge ----------------------------------------------------------------

class Bridge {
public:
    Bridge(BridgeHost& host, InvokeHandler handler);

    // Handles one batch from the document of `caller`. Main thread only.
    // Returns the answers of the requests that settled while it ran ("" when
    // none did); each later answer goes to `late`, on the main thread. Every
    // entry with an id is answered exactly once.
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
