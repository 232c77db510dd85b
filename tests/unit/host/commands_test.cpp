/*
 * Tests the command layer. decode_args checks a JSON argument object against a declaration table.
 * invoke_handler looks a command up by exact name and settles the request's resolver once.
 * run_command runs asynchronous commands as tasks on the application, where a throw becomes the
 * command's own failure outcome. A recording resolver counts settles into a shared Settlement, so
 * each test sees how often and with what a request was settled. The last tests pin down the rows
 * of the real command table.
 */
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <stdexcept>

#include "lib/commands.hpp"
#include "lib/tray_blink.hpp"

#include <set>
#include "support/recording_resolver.hpp"
#include "test_support.hpp"

using namespace zelk;
using host::ArgKind;
using host::ArgDecl;
using fw::Json;

TEST(ArgDecoding, KindsTable) {
    // Each row gives a kind, the raw JSON for key "k", whether decoding accepts it, and the value
    // the command would see.
    struct Case {
        ArgKind kind;
        std::string json;  // the value of key "k", or "" for a missing key
        bool accepted;
        Json decoded;  // the value as the command sees it (null for an absent optional)
    };
    // text takes only JSON strings, and boolean only the literals true and false. The optional
    // kinds also take null or a missing key as absent. optional_u64 takes only integer literals
    // from 0 to 2^64-1, refusing negatives, fractions, exponent or decimal forms even when
    // integral, quoted numbers, booleans and 2^64.
    const Case cases[] = {
        {ArgKind::text, R"("x")", true, "x"},
        {ArgKind::text, R"("")", true, ""},
        {ArgKind::text, R"(" padded ")", true, " padded "},  // never trimmed
        {ArgKind::text, "", false, nullptr},
        {ArgKind::text, "null", false, nullptr},
        {ArgKind::text, "1", false, nullptr},
        {ArgKind::text, "true", false, nullptr},
        {ArgKind::boolean, "true", true, true},
        {ArgKind::boolean, "false", true, false},
        {ArgKind::boolean, R"("true")", false, nullptr},
        {ArgKind::boolean, "1", false, nullptr},
        {ArgKind::boolean, "null", false, nullptr},
        {ArgKind::boolean, "", false, nullptr},
        {ArgKind::optional_text, R"("a")", true, "a"},
        {ArgKind::optional_text, "null", true, nullptr},
        {ArgKind::optional_text, "", true, nullptr},
        {ArgKind::optional_text, "5", false, nullptr},
        {ArgKind::optional_text, "{}", false, nullptr},
        {ArgKind::optional_u64, "0", true, 0},
        {ArgKind::optional_u64, "1048576", true, 1048576},
        {ArgKind::optional_u64, "18446744073709551615", true, Json(std::uint64_t(18446744073709551615ull))},
        {ArgKind::optional_u64, "null", true, nullptr},
        {ArgKind::optional_u64, "", true, nullptr},
        {ArgKind::optional_u64, "-1", false, nullptr},
        {ArgKind::optional_u64, "1.5", false, nullptr},
        {ArgKind::optional_u64, "1e3", false, nullptr},
        {ArgKind::optional_u64, "1.0", false, nullptr},
        {ArgKind::optional_u64, "1024e0", false, nullptr},
        {ArgKind::optional_u64, R"("1024")", false, nullptr},
        {ArgKind::optional_u64, "18446744073709551616", false, nullptr},
        {ArgKind::optional_u64, "true", false, nullptr},
    };
    for (const Case& c : cases) {
        // A missing key is modelled as an object holding another key, not an empty or null value,
        // so only the absence of "k" is tested.
        const Json args = c.json.empty() ? Json::parse(R"({"other":1})") : Json::parse(R"({"k":)" + c.json + "}");
        const ArgDecl decl[] = {{"k", c.kind}};
        auto r = host::decode_args("cmd", decl, args);
        ASSERT_EQ(r.has_value(), c.accepted) << int(c.kind) << " " << c.json;
        if (!r) {
            // Every error must name both the argument and the command in backticks.
            EXPECT_NE(r.error().find("`k`"), std::string::npos) << r.error();
            EXPECT_NE(r.error().find("`cmd`"), std::string::npos) << r.error();
            continue;
        }
        // A decoded argument is a variant; strings and booleans convert directly, and the optional
        // kinds map an empty optional to JSON null, so every row compares as Json.
        Json seen = std::visit(
            [](const auto& v) -> Json {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
                    return Json(v);
                } else {
                    return v ? Json(*v) : Json(nullptr);
                }
            },
            (*r)[0]);
        EXPECT_EQ(seen, c.decoded) << c.json;
    }
}

TEST(ArgDecoding, OrderAndFirstFailure) {
    const ArgDecl decls[] = {{"url", ArgKind::text}, {"version", ArgKind::text}, {"sha256", ArgKind::optional_text}};
    auto r = host::decode_args("desktop_update_download", decls, Json::parse(R"({"version":1,"sha256":2})"));
    ASSERT_FALSE(r);
    // url is missing and version has the wrong type; the error names url, the first failing
    // declaration in table order.
    EXPECT_NE(r.error().find("`url`"), std::string::npos);  // the first bad one in table order
    // With no declarations even a null argument value is accepted.
    EXPECT_TRUE(host::decode_args("c", {}, Json()));        // no arguments, no object
    // Unknown keys are ignored, and the result holds one value per declaration, absent optionals
    // included, so three here.
    auto extra = host::decode_args("c", decls, Json::parse(R"({"url":"u","version":"v","x":[1]})"));
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->size(), 3u);
}

TEST(Dispatcher, NameMatchingIsExact) {
    auto app = test::make_app();
    // Case changes, surrounding spaces, an empty name and a plugin operation name all fail the
    // lookup: invoke_handler returns false, never settles, and touches nothing in the app log.
    for (const char* name : {"FLASH_TRAY_FOR_MESSAGE", "flash_tray_for_message ", " flash_tray_for_message", "",
                             "Flash_tray_for_message", "plugin:window|minimize"}) {
        auto out = std::make_shared<test::Settlement>();
        fw::Request req{name, Json::object(), test::recording_resolver(out), app.get()};
        EXPECT_FALSE(host::invoke_handler(req)) << name;
        EXPECT_EQ(out->calls, 0);
    }
    EXPECT_TRUE(app->log().empty());
}

TEST(Dispatcher, SynchronousCommandSettlesOnceInsideTheCall) {
    auto app = test::make_app();
    app->set_focused("main", true);
    auto out = std::make_shared<test::Settlement>();
    // An extra argument key is ignored. With the window focused, flashing finishes at once, so the
    // request is settled with null before invoke_handler returns.
    fw::Request req{"flash_tray_for_message", Json::object({{"extra", 1}}), test::recording_resolver(out), app.get()};
    EXPECT_TRUE(host::invoke_handler(req));
    EXPECT_EQ(out->calls, 1);
    EXPECT_TRUE(out->ok);
    EXPECT_EQ(out->value, nullptr);
    // Later resolves on the same resolver are dropped, so the call count stays 1.
    req.resolver.resolve("again");  // a second settle does nothing
    EXPECT_EQ(out->calls, 1);
}

TEST(Dispatcher, FailureRejectsWithAPlainString) {
    auto app = test::make_app();
    fw::TrayIconOptions decl;
    decl.id = "main";
    ASSERT_TRUE(app->create_tray_icon(decl));
    // A tray icon and blink state exist and emit is made to fail, so flashing gets as far as the
    // event and fails there.
    app->manage(host::TrayBlinkState{config::default_window_icon().to_owned()});
    app->fail("emit");
    auto out = std::make_shared<test::Settlement>();
    fw::Request req{"flash_tray_for_message", Json(), test::recording_resolver(out), app.get()};
    EXPECT_TRUE(host::invoke_handler(req));
    EXPECT_EQ(out->calls, 1);
    EXPECT_FALSE(out->ok);
    // The rejection value is a JSON string.
    EXPECT_TRUE(out->value.is_string());
}

TEST(Dispatcher, TableHasExactlyTheKnownCommands) {
    // Each row of the table must be one of these names, marked asynchronous exactly when it is in
    // the async set, and listed only once.
    const std::set<std::string_view> known = {"machine_id",
                                              "device_token_get",
                                              "device_token_set",
                                              "open_external_url",
                                              "desktop_update_check",
                                              "desktop_update_cancel",
                                              "desktop_download_file",
                                              "flash_tray_for_message",
                                              "desktop_update_install",
                                              "desktop_update_download",
                                              "desktop_reveal_download",
                                              "get_desktop_autostart_enabled",
                                              "set_desktop_autostart_enabled"};
    const std::set<std::string_view> async = {"machine_id", "desktop_update_check", "desktop_update_download",
                                              "desktop_download_file"};
    std::set<std::string_view> names;
    for (const host::Command& c : host::command_table()) {
        EXPECT_TRUE(known.count(c.name)) << c.name;
        EXPECT_EQ(c.kind == host::CommandKind::async, async.count(c.name) == 1) << c.name;
        EXPECT_TRUE(names.insert(c.name).second) << "twice: " << c.name;
    }
}

TEST(Dispatcher, WhateverATaskThrowsSettlesWithTheCommandsOwnFailureAndTheHostGoesOn) {
    using host::Args;
    // Builds a failure handler that rejects with this prefix followed by the failure text, as the
    // expected values below show.
    const auto rejects = fw::reject_with_prefix("任务失败：");
    // A failure handler that resolves with null instead of rejecting.
    const auto no_value = [](std::string_view) -> fw::BlockingOutcome { return Json(nullptr); };
    struct Case {
        const char* label;
        host::Command command;
        bool ok;
        Json value;
    };
    // Cases: an exception's message follows the prefix. A handler reading a bool where a string
    // was decoded throws the library's bad variant access, whose message text the row expects as
    // shown. A non-exception throw becomes "unknown failure". A failure handler that resolves
    // turns even bad_alloc into a null success. A throw after resolving leaves the first
    // settlement in place.
    const Case cases[] = {
        {"an exception",
         {"t",
          host::CommandKind::async,
          {},
          [](fw::App&, Args&, fw::Resolver&) { throw std::runtime_error("boom"); },
          rejects},
         false,
         "任务失败：boom"},
        {"a row whose argument index disagrees with its declaration",
         {"t",
          host::CommandKind::async,
          {{"k", ArgKind::text}},
          [](fw::App&, Args& a, fw::Resolver& r) { r.resolve(std::get<bool>(a.at(0))); },
          rejects},
         false,
         "任务失败：std::get: wrong index for variant"},
        {"no exception type at all",
         {"t", host::CommandKind::async, {}, [](fw::App&, Args&, fw::Resolver&) { throw 7; }, rejects},
         false,
         "任务失败：unknown failure"},
        {"a command that never rejects",
         {"t", host::CommandKind::async, {}, [](fw::App&, Args&, fw::Resolver&) { throw std::bad_alloc(); }, no_value},
         true,
         nullptr},
        {"a throw after settling",
         {"t",
          host::CommandKind::async,
          {},
          [](fw::App&, Args&, fw::Resolver& r) {
              r.resolve("first");
              throw std::runtime_error("late");
          },
          rejects},
         true,
         "first"},
    };
    auto app = test::make_app();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto out = std::make_shared<test::Settlement>();
        fw::Request req{"t", Json::parse(R"({"k":"v"})"), test::recording_resolver(out), app.get()};
        // wait_idle lets the task finish before the settlement is checked.
        host::run_command(c.command, req);
        app->wait_idle();
        EXPECT_EQ(out->calls, 1);
        EXPECT_EQ(out->ok, c.ok);
        EXPECT_EQ(out->value, c.value);
    }

    // The runtime still runs tasks.
    auto out = std::make_shared<test::Settlement>();
    // After all those failing tasks, an ordinary task must still run and resolve.
    const host::Command fine{
        "t", host::CommandKind::async, {}, [](fw::App&, Args&, fw::Resolver& r) { r.resolve("ran"); }, rejects};
    fw::Request req{"t", Json::object(), test::recording_resolver(out), app.get()};
    host::run_command(fine, req);
    app->wait_idle();
    EXPECT_EQ(out->value, "ran");

    // What each asynchronous command of the table settles with then: its own
    // text for a failed task, and no identifier for machine_id.
    const std::map<std::string_view, Json> expected = {
        {"machine_id", nullptr},
        {"desktop_update_check", "检查更新失败：boom"},
        {"desktop_download_file", "下载任务失败：boom"},
        {"desktop_update_download", "下载任务失败：boom"},
    };
    // Each asynchronous row must have a failure handler. Fed "boom", machine_id resolves with null
    // and the rest reject with their own prefixed text.
    for (const host::Command& c : host::command_table()) {
        if (c.kind != host::CommandKind::async) continue;
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.failed);
        const fw::BlockingOutcome outcome = c.failed("boom");
        // Folds a resolved value and a rejection text into one Json so that both compare against
        // the same map.
        EXPECT_EQ(outcome ? *outcome : Json(outcome.error()), expected.at(c.name));
        EXPECT_EQ(outcome.has_value(), c.name == "machine_id");
    }
}
