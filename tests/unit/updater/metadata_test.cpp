/*
 * Checks deserialize_metadata, which reads one JSON object from text or a stream and keeps only
 * the string members url, pc_url, version and pc_version. Its error texts name the fault and a
 * position without quoting the input.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "updater/metadata.hpp"

using zelk::updater::deserialize_metadata;
using zelk::updater::Metadata;

TEST(UpdaterMetadata, ReadsTheFourMembers) {
    // Values are kept untrimmed, and an empty string stays present. Members of other names or
    // types are skipped, and duplicate keys nested inside a skipped value are not rejected.
    const auto m = deserialize_metadata(
        R"( {"url":"u","pc_url":" p ","version":"v1","pc_version":"", "other":[1,{"version":2,"version":3}],
            "x":{"a":null}, "n": 2.5, "b": true} )");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(*m, (Metadata{"u", " p ", "v1", ""}));
}

TEST(UpdaterMetadata, NullAndMissingAreAbsent) {
    // A null member counts as absent, the same as a missing one.
    const auto m = deserialize_metadata(R"({"pc_version":null,"version":"2.1"})");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(*m, (Metadata{std::nullopt, std::nullopt, "2.1", std::nullopt}));
    const auto empty = deserialize_metadata("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, Metadata{});
}

TEST(UpdaterMetadata, InvalidDocuments) {
    // Refused: anything but a single object, a top-level duplicate even of an unknown key, a known
    // member that is not a string, trailing text or a second document, an unterminated object, and
    // a string holding an invalid UTF-8 byte.
    const char* bodies[] = {
        "",
        "   ",
        R"("text")",
        "2.1",
        "true",
        "null",
        R"(["a","b","c","d"])",
        R"({"version":"1","version":"2"})",
        R"({"x":1,"x":2})",
        R"({"version":2.1})",
        R"({"url":true})",
        R"({"pc_url":["https://a"]})",
        R"({"pc_version":{"a":"b"}})",
        R"({"version":"1"} x)",
        R"({"version":"1"}{})",
        R"({"version":"1")",
        "{\"version\":\"\xff\"}",
    };
    for (const char* body : bodies) {
        const auto m = deserialize_metadata(body);
        ASSERT_FALSE(m) << "accepted: " << body;
        EXPECT_FALSE(m.error().empty());
    }
}

TEST(UpdaterMetadata, ErrorsNameTheFaultAndPosition) {
    const auto dup = deserialize_metadata(R"({"version":"1","version":"2"})");
    ASSERT_FALSE(dup);
    // The duplicate key is named only when it is one of the four members. An unknown duplicate, as
    // tested below, is not quoted.
    EXPECT_NE(dup.error().find("duplicate key \"version\""), std::string::npos) << dup.error();
    EXPECT_NE(dup.error().find("at byte"), std::string::npos) << dup.error();

    const auto trailing = deserialize_metadata("{} x");
    ASSERT_FALSE(trailing);
    // Syntax errors give a column, while duplicate-key and number-range errors give a byte offset.
    EXPECT_NE(trailing.error().find("column"), std::string::npos) << trailing.error();
}

TEST(UpdaterMetadata, ReadsFromAStream) {
    std::istringstream in(R"({"pc_version":"2.2","pc_url":"https://x/y"})");
    const auto m = deserialize_metadata(in);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->pc_version, "2.2");
    EXPECT_EQ(m->pc_url, "https://x/y");
}

// A rejection says what is wrong and where, never what the server sent: the
// texts reach the page, and the body may be anything the address answers.
TEST(UpdaterMetadata, ErrorsQuoteNothingOfTheDocument) {
    const struct {
        const char* body;
        const char* where;  // the position is named in one of these forms
    } cases[] = {
        {R"({"version": trSECRET})", "column"},
        {R"({"url":"SECRET)", "column"},
        {"{\"url\":\"\x01SECRET\"}", "column"},
        {R"({"SECRET":1,"SECRET":2})", "at byte"},
        {R"({"x":1e99999999})", "at byte"},
        {R"({"version":"2"} SECRET)", "column"},
    };
    for (const auto& c : cases) {
        const auto m = deserialize_metadata(c.body);
        ASSERT_FALSE(m) << c.body;
        EXPECT_EQ(m.error().find("SECRET"), std::string::npos) << m.error();
        EXPECT_EQ(m.error().find("99999999"), std::string::npos) << m.error();
        EXPECT_NE(m.error().find(c.where), std::string::npos) << m.error();
    }
}
