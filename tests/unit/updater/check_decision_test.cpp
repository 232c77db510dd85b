/*
 * Checks decide_update, which turns the four metadata members into an update verdict against the
 * running version, and update_check_result_json, which serializes that verdict. The first test
 * runs a table of metadata cases through decide_update with the current version fixed at 2.0.10.
 * The second pins the exact compact JSON text, its key order and its nulls.
 */
#include <gtest/gtest.h>

#include "updater/check.hpp"

using namespace zelk::updater;

namespace {

struct Case {
    const char* label;
    Metadata metadata;
    UpdateCheckResult expected;
};

UpdateCheckResult result(std::optional<std::string> latest, bool available, std::optional<std::string> url,
                         const char* message) {
    return UpdateCheckResult{"2.0.10", std::move(latest), available, std::move(url), message};
}

}  // namespace

TEST(UpdaterCheckDecision, Outcomes) {
    // A short alias so the table rows below stay readable.
    const std::nullopt_t none = std::nullopt;
    const Case cases[] = {
        {"empty document", {}, result(none, false, none, "服务器暂未发布 PC 版本")},
        {"lone v", {none, none, " v ", none}, result(none, false, none, "服务器暂未发布 PC 版本")},
        {"empty pc_version hides version",
         {none, none, "9.9.9", ""},
         result(none, false, none, "服务器暂未发布 PC 版本")},
        {"newer, trimmed",
         {" https://cdn/x.exe ", none, " v2.1.0\t", none},
         result("2.1.0", true, "https://cdn/x.exe", "发现新版本")},
        {"pc members win", {"https://a", "https://b", "9.0", "2.1"}, result("2.1", true, "https://b", "发现新版本")},
        {"http passes", {"http://a", none, "2.0.10.1", none}, result("2.0.10.1", true, "http://a", "发现新版本")},
        {"same", {"https://a", none, "2.0.10", none}, result("2.0.10", false, none, "已是最新版本")},
        {"older", {"https://a", none, "2.0.9", none}, result("2.0.9", false, none, "已是最新版本")},
        {"pre-release of the same",
         {"https://a", none, "2.0.10-beta", none},
         result("2.0.10-beta", false, none, "已是最新版本")},
        {"not a version", {"https://a", none, "next", none}, result("next", false, none, "无法识别服务器上的版本号")},
        {"full-width v",
         {"https://a", none, "\uff562.1", none},
         result("\uff562.1", false, none, "无法识别服务器上的版本号")},
        {"empty pc_url hides url", {"https://a", "", "2.1", none}, result("2.1", false, none, "服务器暂未提供安装包")},
        {"ftp address", {"ftp://a", none, "2.1", none}, result("2.1", false, none, "服务器暂未提供安装包")},
        {"upper-case scheme", {"HTTPS://a", none, "2.1", none}, result("2.1", false, none, "服务器暂未提供安装包")},
        {"no address", {none, none, "2.1", none}, result("2.1", false, none, "服务器暂未提供安装包")},
    };
    for (const auto& c : cases) EXPECT_EQ(decide_update("2.0.10", c.metadata), c.expected) << c.label;
}

TEST(UpdaterCheckDecision, CompactJsonInMemberOrder) {
    EXPECT_EQ(update_check_result_json(installer_missing_result("2.0.10", "2.1")).dump(),
              R"({"current_version":"2.0.10","latest_version":"2.1","available":false,)"
              R"("installer_url":null,"message":"服务器暂未提供安装包"})");
    // A verdict without a latest version serializes it as null, just like the missing address.
    EXPECT_EQ(update_check_result_json(result(std::nullopt, false, std::nullopt, "未配置更新源")).dump(),
              R"({"current_version":"2.0.10","latest_version":null,"available":false,)"
              R"("installer_url":null,"message":"未配置更新源"})");
    const auto found = result("2.1", true, "https://a/\"b\"", "发现新版本");
    EXPECT_EQ(update_check_result_json(found).dump(),
              R"({"current_version":"2.0.10","latest_version":"2.1","available":true,)"
              R"("installer_url":"https://a/\"b\"","message":"发现新版本"})");
    // dump() escapes the quotes in the address, while indexing the JSON value gives back the raw
    // string.
    EXPECT_EQ(update_check_result_json(found)["installer_url"], "https://a/\"b\"");
}
