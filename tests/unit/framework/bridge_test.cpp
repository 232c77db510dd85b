// The bridge core against the fake backend: framing, batching, the
// permission check, the operation table and listener accounting.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "platform/framework/bridge.hpp"
#include "platform/framework/fake/fake_bridge.hpp"
#include "platform/framework/json_text.hpp"
#include "platform/framework/op_args.hpp"
#include "platform/framework/operations.hpp"

using namespace zelk;
using namespace zelk::fw;

namespace {

// Builds "id\nname\nargs"; passing std::nullopt leaves out the third line, giving an entry without
// arguments, e.g. entry("4", "echo", std::nullopt) is "4\necho".
std::string entry(std::string_view id, std::string_view name, std::optional<std::string_view> args = "{}") {
    std::string e = std::string(id) + "\n" + std::string(name);
    if (args) e += "\n" + std::string(*args);
    return e;
}

// Joins the entries with kBatchSeparator only between them, so a one-entry batch is just that
// entry and an empty list gives "".
std::string batch(std::initializer_list<std::string> entries) {
    std::string out;
    for (const auto& e : entries) {
        if (!out.empty()) out += kBatchSeparator;
        out += e;
    }
    return out;
}

// Arrays `depth` deep around 0, built without recursion.
Json nested(std::size_t depth) {
    Json value = 0;
    // Each pass wraps the value in one more array: depth 0 gives 0, depth 2 gives [[0]].
    for (std::size_t i = 0; i < depth; ++i) value = Json::array({std::move(value)});
    return value;
}

// The text form of nested(depth): nested_text(2) is "[[0]]".
std::string nested_text(std::size_t depth) { return std::string(depth, '[') + "0" + std::string(depth, ']'); }

struct Answer {
    std::string id;
    bool ok;
    Json value;
};

std::vector<Answer> answers(std::string_view text) {
    std::vector<Answer> out;
    // handle_batch gives "" when no answer was ready during the call, e.g. when every request was
    // held for later.
    if (text.empty()) return out;
    for (const BatchEntry& e : split_batch(text)) {
        // Answer entries are "id\nok\nvalue": the "name" slot holds the flag.
        out.push_back({std::string(e.id), e.name == "1", Json::parse(*e.args)});
    }
    return out;
}

// The fixture is a fake app with the page permission table and one window "main", plus a Bridge
// whose handler serves a few test commands. Any other name makes the handler return false, which
// the bridge answers as "command … not found".
struct BridgeTest : ::testing::Test {
    std::shared_ptr<fake::FakeApp> app =
        std::make_shared<fake::FakeApp>(fake::test_context(config::page_permissions()));
    fake::FakeBridgeHost host{app};
    fake::FakeWindowPort& main = host.add_window("main");
    std::vector<std::string> commands;
    std::vector<Resolver> held;  // requests the test settles later
    // Returning true means the handler took the request and settles it through its resolver, now
    // or later.
    Bridge bridge{
        host, [this](Request& r) {
            commands.push_back(r.name);
            if (r.name == "echo") {
                r.resolver.resolve(r.args);
                return true;
            }
            if (r.name == "later") {
                // Keeps a copy of the resolver; settling it after handle_batch has returned sends
                // the framed answer to the late callback instead of the batch reply.
                held.push_back(r.resolver);
                return true;
            }
            // The bridge turns this into a rejection of this request alone, "throws failed: boom".
            if (r.name == "throws") throw std::runtime_error("boom");
            if (r.name == "nested") {  // a value built here, as deep as asked
                r.resolver.resolve(nested(r.args.value("depth", std::size_t(0))));
                return true;
            }
            if (r.name == "progress") {  // a worker that sends events, then answers
                // The worker captures a raw app pointer and its own copy of the resolver, emits n
                // "progress" events from the blocking thread, then resolves with "done".
                app->spawn_blocking([app = app.get(), resolver = r.resolver, n = r.args.value("n", 0)]() mutable {
                    for (int i = 0; i < n; ++i) (void)app->emit("progress", i);
                    resolver.resolve("done");
                });
                return true;
            }
            return false;
        }};
    // The main window as caller; the permission cases show that with the third field false, even
    // "main" is refused.
    Caller local{"main", "main", true};
    // Framed answers that arrived after handle_batch returned, in the order they were settled.
    std::vector<std::string> late;

    std::vector<Answer> run(const std::string& message, const Caller& caller) {
        return answers(bridge.handle_batch(message, caller, [this](std::string e) { late.push_back(std::move(e)); }));
    }
    std::vector<Answer> run(const std::string& message) { return run(message, local); }
    // Sends one entry with id "1"; the EXPECT reports a missing answer, and an empty Answer is
    // returned so the caller never indexes an empty vector.
    Answer one(std::string_view name, std::string_view args = "{}") {
        auto got = run(entry("1", name, args));
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? Answer{} : got[0];
    }
};

}  // namespace

// ---- framing -------------------------------------------------------------------------

TEST(BatchFraming, SplitsEntriesAndKeepsEveryByte) {
    using namespace std::string_literals;
    // Five pieces: "no id at all" has no newline and is dropped, which leaves four entries; the
    // last keeps its empty id. The s literals let a NUL byte into the fourth entry.
    const std::string message = "a\nplugin:app|name\n{}"s + kBatchSeparator + "b\nno_args" + kBatchSeparator +
                                "no id at all" + kBatchSeparator + "c\necho\n\"x\0y\""s + kBatchSeparator +
                                "\nempty_id\n{}"s;
    const auto entries = split_batch(message);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].id, "a");
    EXPECT_EQ(entries[0].name, "plugin:app|name");
    EXPECT_EQ(*entries[0].args, "{}");
    EXPECT_EQ(entries[1].name, "no_args");
    EXPECT_FALSE(entries[1].args.has_value());
    EXPECT_EQ(entries[2].id, "c");
    EXPECT_EQ(*entries[2].args, "\"x\0y\""s) << "a NUL does not end the entry";
    EXPECT_EQ(entries[3].id, "");
    EXPECT_TRUE(split_batch("").empty());
    // An answer frame is "id\nflag\nvalue", with 1 for resolved and 0 for rejected.
    EXPECT_EQ(frame_answer("7", true, "null"), "7\n1\nnull");
    EXPECT_EQ(frame_answer("7", false, "\"no\""), "7\n0\n\"no\"");
}

// ---- batching ------------------------------------------------------------------------

TEST_F(BridgeTest, AnswersOfABatchComeBackInOrderAndLateOnesSeparately) {
    // "later" is held, so only three answers come back synchronously, in batch order with id 2
    // skipped.
    auto got = run(batch({entry("1", "echo", "{\"v\":1}"), entry("2", "later"), entry("3", "plugin:app|name"),
                          entry("4", "echo", std::nullopt)}));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].id, "1");
    EXPECT_EQ(got[0].value, Json({{"v", 1}}));
    EXPECT_EQ(got[1].id, "3");
    // plugin:app|name answers with the fake app's name.
    EXPECT_EQ(got[1].value, "ZelkChat");
    EXPECT_EQ(got[2].id, "4");
    EXPECT_EQ(got[2].value, Json::object()) << "an entry without arguments gets an empty object";
    EXPECT_TRUE(late.empty());

    ASSERT_EQ(held.size(), 1u);
    held[0].reject("later failure");
    // The reject came first, so late holds a single frame with flag 0; the resolve after it sends
    // nothing.
    held[0].resolve(1);  // settles once only
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0], "2\n0\n\"later failure\"");
}

TEST_F(BridgeTest, AMalformedEntryIsRejectedAloneAndItsNeighboursSettle) {
    using namespace std::string_literals;
    // The first entry is cut off JSON, and the second holds a raw NUL inside a string; the third
    // is still answered.
    auto got = run(
        batch({entry("1", "echo", "{\"a\":"), entry("2", "echo", "{\"b\":\"x\0y\"}"s), entry("3", "echo", "\"ok\"")}));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_FALSE(got[0].ok);
    EXPECT_EQ(got[0].value, "malformed request");
    EXPECT_FALSE(got[1].ok) << "a raw NUL inside JSON text is no valid JSON";
    EXPECT_EQ(got[1].id, "2");
    EXPECT_TRUE(got[2].ok);
    EXPECT_EQ(got[2].value, "ok");
}

// ---- the permission check and routing -------------------------------------------------

TEST_F(BridgeTest, ThePermissionCheckDecidesFromTheCallerTheEngineReported) {
    struct Case {
        Caller caller;
        std::string name;
        std::string expected;
    };
    // The permission check refuses a main caller whose flag is false, an ungranted window, an
    // empty label and an ungranted operation. An operation that the host does not provide gets its
    // own message, and test commands are gated too. Only no_such passes, to be refused by the
    // handler as not found.
    const std::vector<Case> cases = {
        {{"main", "main", false}, "plugin:app|name", "plugin:app|name not allowed"},
        {{"other", "other", true}, "plugin:app|name", "plugin:app|name not allowed"},
        {{"", "", true}, "plugin:app|name", "plugin:app|name not allowed"},
        {local, "plugin:window|set_size", "plugin:window|set_size not allowed"},
        {local, "plugin:menu|new", "`plugin:menu|new` is not provided by this host"},
        {{"main", "main", false}, "echo", "command echo not allowed"},
        {local, "no_such", "command no_such not found"},
    };
    // The "other" caller then names a window that exists, so its refusal comes from the permission
    // table.
    host.add_window("other");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " from " + c.caller.window_label);
        auto got = run(entry("1", c.name), c.caller);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_FALSE(got[0].ok);
        EXPECT_EQ(got[0].value, c.expected);
    }
    // Of all the cases, only the one that passed the permission check reached the handler.
    EXPECT_EQ(commands, std::vector<std::string>{"no_such"}) << "refused commands never reach the handler";
}

TEST_F(BridgeTest, EveryTableOperationIsGrantedToTheMainWindow) {
    const PermissionTable table = config::page_permissions();
    for (std::string_view name : provided_operations()) {
        // Every operation the host provides is granted to the main window and can be found in the
        // operation table.
        EXPECT_TRUE(operation_permitted(table, name, local)) << name;
        EXPECT_EQ(find_operation(name) != nullptr, true) << name;
    }
}

// ---- operations ------------------------------------------------------------------------

TEST_F(BridgeTest, CloseDestroysTheWindowAfterItsAnswerUnlessTheHostPreventsIt) {
    EXPECT_TRUE(one("plugin:window|close").ok);
    // The close is offered to the host first, then the window is destroyed; with prevent_close
    // set, only the offer happens.
    EXPECT_EQ(main.actions, (std::vector<std::string>{"offer_close", "destroy"}));
    main.actions.clear();
    main.prevent_close = true;
    EXPECT_TRUE(one("plugin:window|close").ok);
    EXPECT_EQ(main.actions, std::vector<std::string>{"offer_close"});
}

TEST_F(BridgeTest, WindowFactsAndActionsReachTheCallersWindow) {
    // These sizes are the ones the fake window reports.
    EXPECT_EQ(one("plugin:window|inner_size").value, Json({{"width", 1180}, {"height", 760}}));
    EXPECT_EQ(one("plugin:window|get_all_windows").value, Json::array({"main"}));
    EXPECT_EQ(one("plugin:window|is_maximized").value, false);
    EXPECT_TRUE(one("plugin:window|toggle_maximize").ok);
    // The toggle flips the fake window's state, so the same query now answers true.
    EXPECT_EQ(one("plugin:window|is_maximized").value, true);
    EXPECT_EQ(one("plugin:app|framework_version").value, "1.2.3");
    EXPECT_EQ(one("plugin:window|current_monitor").value, Json({{"name", "Fake"},
                                                                {"size", {{"width", 1920}, {"height", 1080}}},
                                                                {"position", {{"x", 0}, {"y", 0}}},
                                                                {"scaleFactor", 1}}));
}

TEST_F(BridgeTest, ListenersAreCountedPerDocument) {
    auto& listeners = bridge.listeners();
    // listen answers with the handler id it was given; two listeners on "e" are registered here.
    EXPECT_EQ(one("plugin:event|listen", R"({"event":"e","handler":4})").value, 4);
    EXPECT_TRUE(one("plugin:event|listen", R"({"event":"e","handler":5})").ok);
    EXPECT_TRUE(listeners.listens("main", "e"));
    EXPECT_FALSE(listeners.listens("other", "e"));
    // unlisten names the listener by the id that listen returned; "e" stays listened to until both
    // are gone.
    EXPECT_TRUE(one("plugin:event|unlisten", R"({"event":"e","eventId":4})").ok);
    EXPECT_TRUE(listeners.listens("main", "e")) << "one listener is left";
    EXPECT_TRUE(one("plugin:event|unlisten", R"({"event":"e","eventId":5})").ok);
    EXPECT_FALSE(listeners.listens("main", "e"));

    EXPECT_TRUE(one("plugin:event|listen", R"({"event":"f","handler":1})").ok);
    // reset drops every listener of the document, whatever its event.
    listeners.reset("main");  // a new document
    EXPECT_FALSE(listeners.listens("main", "f"));
}

TEST_F(BridgeTest, EventsGoToEveryWindowOrToTheNamedOne) {
    EXPECT_TRUE(one("plugin:event|emit", R"({"event":"e","payload":[1]})").ok);
    ASSERT_EQ(app->events().size(), 1u);
    EXPECT_EQ(app->events()[0].payload, Json::array({1}));
    // A plain label and an object with a label both reach "main"; the fake host records each as
    // "main e".
    EXPECT_TRUE(one("plugin:event|emit_to", R"({"event":"e","target":"main"})").ok);
    EXPECT_TRUE(one("plugin:event|emit_to", R"({"event":"e","target":{"kind":"AnyLabel","label":"main"}})").ok);
    ASSERT_EQ(host.emitted_to.size(), 2u);
    EXPECT_EQ(host.emitted_to[0].name, "main e");
    EXPECT_EQ(host.emitted_to[1].name, "main e");
}

// ---- page input never takes the host down ------------------------------------------------

TEST_F(BridgeTest, ArgumentsThatAreNoObjectRejectEveryOperation) {
    for (std::string_view name : provided_operations()) {
        // Every non-object form: a number, an array, a string and a boolean.
        for (std::string_view args : {"1", "[1,2]", "\"x\"", "true"}) {
            SCOPED_TRACE(std::string(name) + " with " + std::string(args));
            const Answer got = one(name, args);
            EXPECT_FALSE(got.ok);
            // The message names the operation and the JSON type that was sent instead of an
            // object.
            EXPECT_EQ(got.value, "invalid args for operation `" + std::string(name) + "`: expected an object, got " +
                                     json_type_name(Json::parse(args)));
        }
    }
    EXPECT_TRUE(main.actions.empty()) << "no operation acted on the window";
    // null is taken as no arguments, unlike the other non-object values.
    EXPECT_TRUE(one("plugin:app|name", "null").ok) << "null reads as no arguments";
}

TEST_F(BridgeTest, AWrongKeyRejectsWithTheOperationAndTheKey) {
    struct Case {
        std::string name;
        std::string args;
        std::string key;
        std::string reason;
    };
    // Nested keys are named with a dot path, e.g. "options.title"; a missing key says "missing"
    // rather than naming a type.
    const std::vector<Case> cases = {
        {"plugin:window|monitor_from_point", R"({"x":"a","y":1})", "x", "expected a number, got a string"},
        {"plugin:window|monitor_from_point", R"({"x":1})", "y", "missing, expected a number"},
        {"plugin:window|request_user_attention", R"({"value":{}})", "value",
         "expected a number or null, got an object"},
        {"plugin:event|listen", R"({"event":5})", "event", "expected a string, got a number"},
        {"plugin:event|listen", R"({"event":"e","handler":"h"})", "handler", "expected a number, got a string"},
        {"plugin:event|unlisten", R"({})", "event", "missing, expected a string"},
        {"plugin:event|emit", R"({"event":null})", "event", "expected a string, got null"},
        {"plugin:event|emit_to", R"({"event":"e","target":5})", "target",
         "expected a string or an object with a label, got a number"},
        {"plugin:event|emit_to", R"({"event":"e","target":{"label":[1]}})", "target.label",
         "expected a string, got an array"},
        {"plugin:notification|notify", R"({"options":1})", "options", "expected an object, got a number"},
        {"plugin:notification|notify", R"({"options":{"title":1}})", "options.title",
         "expected a string, got a number"},
        {"plugin:notification|show", R"({"body":false})", "body", "expected a string, got a boolean"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + c.args);
        const Answer got = one(c.name, c.args);
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.value, "invalid args `" + c.key + "` for operation `" + c.name + "`: " + c.reason);
    }
    // None of the rejected requests emitted, listened or acted.
    EXPECT_TRUE(app->events().empty());
    EXPECT_TRUE(host.emitted_to.empty());
    EXPECT_FALSE(bridge.listeners().listens("main", "e"));
    // Far-off points are clamped, not undefined.
    EXPECT_TRUE(one("plugin:window|monitor_from_point", R"({"x":1e300,"y":-1e300})").ok);
    // 1e300 and -1e300 are clamped to the 32-bit integer limits before they reach the window.
    EXPECT_EQ(main.actions.back(), "monitor_at 2147483647,-2147483648");
}

TEST_F(BridgeTest, WhateverARequestThrowsRejectsItAlone) {
    // The throwing request is rejected under its own id, and the echo after it still resolves with
    // 7.
    auto got = run(batch({entry("1", "throws"), entry("2", "echo", "7")}));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_FALSE(got[0].ok);
    EXPECT_EQ(got[0].value, "throws failed: boom");
    EXPECT_TRUE(got[1].ok);
    EXPECT_EQ(got[1].value, 7);
}

TEST_F(BridgeTest, ForgedArgumentsAreRefusedPerRequestAndEveryRequestIsAnswered) {
    struct Case {
        const char* label;
        std::string args;
        bool ok;
        std::string_view refusal;
    };
    // The object wrapper adds one level: at_bound totals kMaxJsonNesting levels, over_bound one
    // more.
    const std::string at_bound = "{\"v\":" + nested_text(kMaxJsonNesting - 1) + "}";
    const std::string over_bound = "{\"v\":" + nested_text(kMaxJsonNesting) + "}";
    const Case cases[] = {
        {"as deep as allowed", at_bound, true, ""},
        {"one level deeper", over_bound, false, kNestedTooDeeply},
        {"50,000 deep", nested_text(50000), false, kNestedTooDeeply},
        {"50,000 deep and cut off", std::string(50000, '['), false, kNestedTooDeeply},
        {"objects 50,000 deep",
         [] {
             std::string t;
             for (int i = 0; i < 50000; ++i) t += "{\"a\":";
             return t + "0" + std::string(50000, '}');
         }(),
         false, kNestedTooDeeply},
        {"not JSON", "{\"a\":", false, kMalformedRequest},
        {"a lone surrogate escape", R"({"a":"\udc00"})", false, kMalformedRequest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each bad entry is followed by plugin:app|name, to show that a refusal touches only its
        // own request.
        auto got = run(batch({entry("1", "echo", c.args), entry("2", "plugin:app|name")}));
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].ok, c.ok);
        if (c.ok) EXPECT_EQ(got[0].value, Json::parse(c.args));
        else EXPECT_EQ(got[0].value, c.refusal);
        EXPECT_TRUE(got[1].ok) << "its neighbour is answered";
        EXPECT_EQ(got[1].value, "ZelkChat");
    }
}

TEST_F(BridgeTest, ABatchOverTheBoundIsRefusedWholeBeforeAnythingIsDecoded) {
    // Two echo entries, the first carrying text as a JSON string.
    const auto make = [](const std::string& text) {
        return batch({entry("1", "echo", "\"" + text + "\""), entry("2", "echo", "7")});
    };
    // make("") is the batch's fixed overhead, so padding by the rest makes at_bound exactly
    // kMaxBatchBytes.
    const std::string filler(kMaxBatchBytes - make("").size(), 'a');
    const std::string at_bound = make(filler);
    ASSERT_EQ(at_bound.size(), kMaxBatchBytes);
    auto got = run(at_bound);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].ok);
    EXPECT_EQ(got[0].value.get<std::string>().size(), filler.size());
    EXPECT_TRUE(got[1].ok);

    commands.clear();
    got =
        run(batch({entry("1", "echo", "\"" + filler + "a\""), entry("2", "echo", "7"), entry("3", "plugin:app|name")}));
    ASSERT_EQ(got.size(), 3u);
    for (const Answer& a : got) {
        EXPECT_FALSE(a.ok) << a.id;
        EXPECT_EQ(a.value, kBatchTooLarge) << a.id;
    }
    // The handler saw none of the three, so the size check runs before any entry is dispatched.
    EXPECT_TRUE(commands.empty()) << "nothing of the batch ran";
}

TEST_F(BridgeTest, AnswersAndEventsTooDeepToWriteAreRefusedAndTheHostGoesOn) {
    // As deep as the page may send, an answer is written; deeper ones are
    // built only by native code, and are refused rather than written.
    auto ok = one("nested", "{\"depth\":128}");
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.value, nested(128));
    // The handler builds these answers itself; depth 100000 shows that the refusal also holds far
    // past the bound.
    for (int depth : {129, 100000}) {
        auto refused = one("nested", "{\"depth\":" + std::to_string(depth) + "}");
        EXPECT_FALSE(refused.ok) << depth;
        EXPECT_EQ(refused.value, "the answer could not be serialised") << depth;
    }

    // An event wraps its payload in one more level.
    EXPECT_TRUE(app->emit("e", nested(127)));
    EXPECT_TRUE(host.emit_to("main", "e", nested(127)));
    for (const Json& payload : {nested(128), nested(100000)}) {
        EXPECT_FALSE(app->emit("e", payload));
        EXPECT_FALSE(host.emit_to("main", "e", payload));
    }
    // Only the two depth-127 events were recorded.
    EXPECT_EQ(app->events().size(), 1u);
    EXPECT_EQ(host.emitted_to.size(), 1u);
    // The host still answers after the refusals.
    EXPECT_EQ(one("plugin:app|name").value, "ZelkChat");
}

TEST_F(BridgeTest, AWorkersEventsArriveInOrderBeforeItsAnswerWithoutWaitingForTheMainThread) {
    // The main thread is busy: what is sent to it waits in its queue.
    app->set_main_thread(fake::MainThread::queued);
    constexpr int kEvents = 200;
    std::vector<std::size_t> events_before_answer;
    std::promise<void> answered_promise;
    // The callback notes how many events had been delivered when the answer arrived.
    const std::string reply = bridge.handle_batch(entry("1", "progress", "{\"n\":200}"), local, [&](std::string e) {
        late.push_back(std::move(e));
        events_before_answer.push_back(app->events().size());
    });
    // The answer comes from the worker later, so the synchronous reply is empty.
    EXPECT_EQ(reply, "");

    // The worker finishes although the main thread has run nothing yet.
    std::future<void> idle = std::async(std::launch::async, [&] { app->wait_idle(); });
    // ran_through is measured before the main queue is pumped, so it shows that the worker never
    // waited on the main thread.
    const bool ran_through = idle.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    while (idle.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) app->run_main_queue();
    ASSERT_TRUE(ran_through) << "the worker waited for the main thread";
    EXPECT_TRUE(app->events().empty());
    EXPECT_TRUE(late.empty());

    // Two hundred events and the one answer, all queued while the main thread ran nothing.
    EXPECT_EQ(app->run_main_queue(), std::size_t(kEvents + 1));
    const auto events = app->events();
    ASSERT_EQ(events.size(), std::size_t(kEvents));
    // Events arrive in the order the worker emitted them.
    for (int i = 0; i < kEvents; ++i) EXPECT_EQ(events[i].payload, i);
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0], "1\n1\n\"done\"");
    EXPECT_EQ(events_before_answer, std::vector<std::size_t>{kEvents}) << "every event came before the answer";
}

TEST(JsonText, OneWriterForAnswersAndEvents) {
    struct Case {
        const char* label;
        Json value;
        std::optional<std::string> text;  // nullopt: refused
    };
    const Case cases[] = {
        {"members in their order", Json{{"b", 1}, {"a", "x"}}, R"({"b":1,"a":"x"})"},
        {"text that is not UTF-8",
         Json("a\xff\xc3"
              "b"),
         "\"a\xEF\xBF\xBD\xEF\xBF\xBD"
         "b\""},
        {"not ASCII, kept as it is", Json("中文 \xF0\x9F\x98\x80"), "\"中文 \xF0\x9F\x98\x80\""},
        {"as deep as the bound", nested(kMaxJsonNesting), nested_text(kMaxJsonNesting)},
        {"deeper", nested(kMaxJsonNesting + 1), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto text = to_json_text(c.value);
        EXPECT_EQ(text.has_value(), c.text.has_value());
        if (text && c.text) {
            EXPECT_EQ(*text, *c.text);
        }
    }
    // The event text is {"event":…,"payload":…}, and the event name's invalid byte is replaced as
    // well.
    EXPECT_EQ(event_text("e\xff", Json{{"p", 1}}).value(), "{\"event\":\"e\xEF\xBF\xBD\",\"payload\":{\"p\":1}}");
    // Each array or object adds a level and scalars add none: array → object → array is 3.
    EXPECT_EQ(json_nesting(Json::array({1, Json::object({{"a", Json::array()}}), 2})), 3u);
    // Counting stops at kMaxJsonNesting + 1, so a value 100000 deep gives that number rather than
    // its real depth.
    EXPECT_EQ(json_nesting(nested(100000)), kMaxJsonNesting + 1) << "counting stops past the bound";
}

TEST(LabelPattern, StarIsAlwaysAWildcard) {
    struct Case {
        const char* pattern;
        const char* label;
        bool matches;
    };
    const Case cases[] = {
        {"main", "main", true},  {"main", "mains", false}, {"main", "mai", false},  {"*", "", true},
        {"*", "anything", true}, {"m*n", "main", true},    {"m*n", "mainx", false}, {"m?in", "main", true},
        {"*x", "*x", true},      {"*x", "a*x", true},      {"a*", "a*", true},      {"a*b*c", "a*bxc", true},
        {"*ab", "*aab", true},   {"x*", "*x", false},      {"**", "a", true},       {"main*", "main", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(label_matches(c.pattern, c.label), c.matches) << c.pattern << " vs " << c.label;
}
