/*
 * Turns one batch message into one answer per request. split_batch cuts the message into entries,
 * and handle_batch gives each entry a Resolver and parses its arguments. dispatch guards route
 * against exceptions, and route checks permissions before handing the request to a framework
 * operation or the host's handler. Each Resolver frames its answer and gives it to a shared
 * BatchAnswers. Answers settled during handle_batch go into its return value, and later ones go to
 * the `late` callback. DocumentListeners keeps per-window, per-event counts that add and remove
 * move up and down.
 */
#include "platform/framework/bridge.hpp"

#include <memory>
#include <thread>

#include "platform/framework/json_text.hpp"
#include "platform/framework/op_args.hpp"
#include "platform/framework/operations.hpp"

namespace zelk::fw {

// ---- framing -------------------------------------------------------------------

std::vector<BatchEntry> split_batch(std::string_view message) {
    std::vector<BatchEntry> entries;
    std::size_t pos = 0;
    // The loop runs through pos == size so the text after the last separator is seen too; an empty
    // message gives one empty entry, which has no newline and is dropped.
    while (pos <= message.size()) {
        std::size_t end = message.find(kBatchSeparator, pos);
        if (end == std::string_view::npos) end = message.size();
        const std::string_view entry = message.substr(pos, end - pos);
        pos = end + 1;
        const std::size_t first = entry.find('\n');
        if (first == std::string_view::npos) continue;  // no id: nobody to answer
        const std::size_t second = entry.find('\n', first + 1);
        BatchEntry e;
        // The views point into `message`, which must outlive the entries; an entry starting with
        // "\n" keeps an empty id.
        e.id = entry.substr(0, first);
        if (second == std::string_view::npos) {
            e.name = entry.substr(first + 1);
        } else {
            // Only the first two newlines split: everything after the second, further newlines
            // included, is the argument text.
            e.name = entry.substr(first + 1, second - first - 1);
            e.args = entry.substr(second + 1);
        }
        entries.push_back(e);
    }
    return entries;
}

std::string frame_answer(std::string_view id, bool ok, std::string_view json_text) {
    std::string entry;
    // Three bytes cover the two newlines and the ok digit.
    entry.reserve(id.size() + 3 + json_text.size());
    entry += id;
    entry += ok ? "\n1\n" : "\n0\n";
    entry += json_text;
    return entry;
}

// ---- listeners -----------------------------------------------------------------

void DocumentListeners::add(std::string_view label, std::string_view event) {
    auto it = counts_.find(label);
    // A count starts at 1 and rises on each repeat, so two add calls need two remove calls before
    // listens turns false.
    if (it == counts_.end()) it = counts_.emplace(std::string(label), std::map<std::string, int, std::less<>>{}).first;
    auto e = it->second.find(event);
    if (e == it->second.end()) it->second.emplace(std::string(event), 1);
    else ++e->second;
}

void DocumentListeners::remove(std::string_view label, std::string_view event) {
    auto it = counts_.find(label);
    if (it == counts_.end()) return;
    auto e = it->second.find(event);
    // Removing an event never added does nothing; at zero the event's entry is erased, which is
    // what listens looks for.
    if (e != it->second.end() && --e->second <= 0) it->second.erase(e);
}

void DocumentListeners::reset(std::string_view label) {
    if (auto it = counts_.find(label); it != counts_.end()) counts_.erase(it);
}

bool DocumentListeners::listens(std::string_view label, std::string_view event) const {
    auto it = counts_.find(label);
    return it != counts_.end() && it->second.find(event) != it->second.end();
}

// ---- the bridge ----------------------------------------------------------------

Bridge::Bridge(BridgeHost& host, InvokeHandler handler) : host_(host), handler_(std::move(handler)) {}

namespace {

// The answers of one batch: those that settle while it is handled go back in
// its reply, later ones one by one. Touched on the main thread only.
struct BatchAnswers {
    // Taken when the batch is created inside handle_batch, on the main thread, so a resolver can
    // tell whether it settles there.
    std::thread::id main_thread = std::this_thread::get_id();
    std::string text;
    bool open = true;
    std::function<void(std::string)> late;

    void add(std::string framed) {
        // open stays true until handle_batch finishes; answers after that go to `late`, or are
        // dropped when there is none.
        if (open) {
            if (!text.empty()) text += kBatchSeparator;
            text += framed;
        } else if (late) {
            late(std::move(framed));
        }
    }
};

}  // namespace

std::string Bridge::handle_batch(std::string_view message, const Caller& caller,
                                 std::function<void(std::string entry)> late) {
    // Shared so that resolvers settling after handle_batch returns still have somewhere to put
    // their answers.
    auto batch = std::make_shared<BatchAnswers>();
    batch->late = std::move(late);
    BridgeHost& host = host_;
    // Too large a batch is not decoded at all: each of its requests is refused.
    const bool too_large = message.size() > kMaxBatchBytes;
    for (const BatchEntry& entry : split_batch(message)) {
        // Settling may happen on any thread; answers are put together on the
        // main thread (at once when settled there, as post_to_main would).
        Resolver resolver([&host, batch, id = std::string(entry.id)](bool ok, Json answer) {
            // An answer that cannot be serialised becomes a rejection with a fixed message, so the
            // id still gets exactly one answer.
            auto text = to_json_text(answer);
            if (!text) {
                ok = false;
                text = "\"the answer could not be serialised\"";
            }
            std::string framed = frame_answer(id, ok, *text);
            // A settlement from another thread is posted to the main thread, where add puts it in
            // the reply if the batch is still open and otherwise sends it through `late`.
            if (std::this_thread::get_id() == batch->main_thread) {
                batch->add(std::move(framed));
                return;
            }
            host.post_to_main([batch, framed = std::move(framed)]() mutable { batch->add(std::move(framed)); });
        });
        // The resolver is built even for a too-large batch so that every entry with an id gets its
        // rejection.
        if (too_large) {
            resolver.reject(Json(std::string(kBatchTooLarge)));
            continue;
        }
        // A missing args part means {}; text that does not parse rejects only this entry.
        Result<Json> args = entry.args ? parse_page_json(*entry.args) : Result<Json>(Json::object());
        if (!args) {
            resolver.reject(Json(args.error()));
            continue;
        }
        dispatch(caller, std::string(entry.name), std::move(*args), resolver);
    }
    // Closing before the move means every answer from here on goes through `late`.
    batch->open = false;
    return std::move(batch->text);
}

void Bridge::dispatch(const Caller& caller, const std::string& name, Json args, Resolver resolver) {
    // Nothing a request does may take the host down: whatever escapes
    // rejects that request alone (a request that settled stays settled).
    try {
        route(caller, name, std::move(args), resolver);
    } catch (const std::exception& e) {
        resolver.reject(Json(name + " failed: " + e.what()));
    } catch (...) {
        resolver.reject(Json(name + " failed"));
    }
}

void Bridge::route(const Caller& caller, const std::string& name, Json args, Resolver& resolver) {
    const PermissionTable& permissions = host_.app().context().permissions;
    if (name.starts_with("plugin:")) {
        // A plugin operation needs both the caller's window to still exist and a grant; either
        // failure gives the same rejection.
        WindowPort* window = host_.find_window(caller.window_label);
        if (!window || !operation_permitted(permissions, name, caller)) {
            resolver.reject(Json(name + " not allowed"));
            return;
        }
        Operation op = find_operation(name);
        if (!op) {
            resolver.reject(Json("`" + name + "` is not provided by this host"));
            return;
        }
        // Null arguments count as {}; any other non-object is refused with the operation's shape
        // message.
        if (args.is_null()) args = Json::object();
        if (!args.is_object()) {
            resolver.reject(Json(invalid_args_shape(name, args)));
            return;
        }
        OperationCall call{host_, listeners_, *window, args, name, {}};
        resolver.settle_from(op(call));
        // after runs only once the outcome has settled the resolver, so its effects come after the
        // answer.
        if (call.after) call.after();
        return;
    }
    if (!command_permitted(permissions, name, caller)) {
        resolver.reject(Json("command " + name + " not allowed"));
        return;
    }
    Request request{name, std::move(args), resolver, &host_.app()};
    // No handler, or one that returns false for the name, means the command is unknown.
    if (!handler_ || !handler_(request)) resolver.reject(Json("command " + name + " not found"));
}

}  // namespace zelk::fw
