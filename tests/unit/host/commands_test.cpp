#include <gtest/gtest.h>

#include <future>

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
    struct Case {
        ArgKind kind;
        std::string json;  // the value of key "k", or "" for a missing key
        bool accepted;
        Json decoded;  // the value as the command sees it (null for an absent optional)
    };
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
        const Json args = c.json.empty() ? Json::parse(R"({"other":1})") : Json::parse(R"({"k":)" + c.json + "}");
        const ArgDecl decl[] = {{"k", c.kind}};
        auto r = host::decode_args("cmd", decl, args);
        ASSERT_EQ(r.has_value(), c.accepted) << int(c.kind) << " " << c.json;
        if (!r) {
            EXPECT_NE(r.error().find("`k`"), std::string::npos) << r.error();
            EXPECT_NE(r.error().find("`cmd`"), std::string::npos) << r.error();
            continue;
        }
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
    EXPECT_NE(r.error().find("`url`"), std::string::npos);  // the first bad one in table order
    EXPECT_TRUE(host::decode_args("c", {}, Json()));        // no arguments, no object
    auto extra = host::decode_args("c", decls, Json::parse(R"({"url":"u","version":"v","x":[1]})"));
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->size(), 3u);
}

TEST(Dispatcher, NameMatchingIsExact) {
    auto app = test::make_app();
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
    fw::Request req{"flash_tray_for_message", Json::object({{"extra", 1}}), test::recording_resolver(out), app.get()};
    EXPECT_TRUE(host::invoke_handler(req));
    EXPECT_EQ(out->calls, 1);
    EXPECT_TRUE(out->ok);
    EXPECT_EQ(out->value, nullptr);
    req.resolver.resolve("again");  // a second settle does nothing
    EXPECT_EQ(out->calls, 1);
}

TEST(Dispatcher, FailureRejectsWithAPlainString) {
    auto app = test::make_app();
    fw::TrayIconOptions decl;
    decl.id = "main";
    ASSERT_TRUE(app->create_tray_icon(decl));
    app->manage(host::TrayBlinkState{config::default_window_icon().to_owned()});
    app->fail("emit");
    auto out = std::make_shared<test::Settlement>();
    fw::Request req{"flash_tray_for_message", Json(), test::recording_resolver(out), app.get()};
    EXPECT_TRUE(host::invoke_handler(req));
    EXPECT_EQ(out->calls, 1);
    EXPECT_FALSE(out->ok);
    EXPECT_TRUE(out->value.is_string());
}

TEST(Dispatcher, TableHasExactlyTheKnownCommands) {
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
