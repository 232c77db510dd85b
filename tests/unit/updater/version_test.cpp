/*
 * Checks parse_version and compare_versions against tables of version pairs, with each result
 * turned into a name so that a failure prints words and both inputs. The tables show the expected
 * behaviour. Missing trailing components count as zero, and a leading "v" or "V" is dropped. A
 * suffix after '-' ranks below the same release, but any two suffixes compare equal. Text after
 * '+' is ignored. Empty, malformed, signed or out-of-range input is not_comparable.
 */
#include <gtest/gtest.h>

#include "updater/version.hpp"

using zelk::updater::compare_versions;
using zelk::updater::parse_version;
using zelk::updater::ParsedVersion;
using zelk::updater::VersionOrder;

namespace {

// Comparing the names as strings makes EXPECT_STREQ print the words rather than enum integers. "?"
// covers any value outside the four enumerators.
const char* name(VersionOrder o) {
    switch (o) {
        case VersionOrder::less: return "less";
        case VersionOrder::equal: return "equal";
        case VersionOrder::greater: return "greater";
        case VersionOrder::not_comparable: return "not comparable";
    }
    return "?";
}

// One table row: compare_versions(a, b) must give expected.
struct Case {
    const char* a;
    const char* b;
    VersionOrder expected;
};

}  // namespace

TEST(UpdaterVersion, WorkedAnswers) {
    const Case cases[] = {
        {"1.2", "1.2.0", VersionOrder::equal},
        {"1.2.0.0.0", "1.2", VersionOrder::equal},
        {"v1.2", "1.2", VersionOrder::equal},
        {"vV1.2", "1.2", VersionOrder::equal},
        {"1.10", "1.9", VersionOrder::greater},
        {"1.02", "1.2", VersionOrder::equal},
        {"2.1", "2.0.10", VersionOrder::greater},
        {"2.0.10.1", "2.0.10", VersionOrder::greater},
        {"2.0.10-beta", "2.0.10", VersionOrder::less},
        {"2.0.10", "2.0.10-rc.1", VersionOrder::greater},
        {"2.0.10-beta", "2.0.10-rc", VersionOrder::equal},
        {"2.0.10-beta", "2.0.9", VersionOrder::greater},
        {"2.0.10+build.7", "2.0.10", VersionOrder::equal},
        {"2.0.10+build-7", "2.0.10", VersionOrder::equal},
        {"2.0.10-", "2.0.10", VersionOrder::equal},
        {"1..2", "1.2", VersionOrder::not_comparable},
        {"1.2.", "1.2", VersionOrder::not_comparable},
        {".1", "1", VersionOrder::not_comparable},
        {"1.2a", "1.2", VersionOrder::not_comparable},
        {"-1", "1", VersionOrder::not_comparable},
        {"next", "1", VersionOrder::not_comparable},
        {"1.2", "next", VersionOrder::not_comparable},
    };
    // EXPECT rather than ASSERT, so every row is checked even after one fails. The streamed text
    // names the failing pair.
    for (const auto& c : cases)
        EXPECT_STREQ(name(compare_versions(c.a, c.b)), name(c.expected)) << c.a << " against " << c.b;
}

// Covers trimming of Unicode white space at either end only, the 64-bit limit of a component, and
// full-width characters being rejected. It also covers long component lists compared one position
// at a time. For example, 1.2.2.9.9… is less than 1.2.3 because 2 < 3 in the third place, whatever
// follows.
TEST(UpdaterVersion, FurtherCases) {
    const Case cases[] = {
        // white space around is trimmed, inside it is not
        {"\t1.2\n", "1.2", VersionOrder::equal},
        {"\u00a01.2\u3000", "1.2", VersionOrder::equal},
        {"\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205f\v\f\r 1.2", "1.2", VersionOrder::equal},
        {"1. 2", "1.2", VersionOrder::not_comparable},
        {"\u200b1.2", "1.2", VersionOrder::not_comparable},  // zero-width space is no White_Space
        // nothing to parse
        {"", "1", VersionOrder::not_comparable},
        {" \t ", "1", VersionOrder::not_comparable},
        {"v", "1", VersionOrder::not_comparable},
        {"v+1", "1", VersionOrder::not_comparable},
        // 64-bit limits
        {"18446744073709551615", "18446744073709551614", VersionOrder::greater},
        {"18446744073709551616", "1", VersionOrder::not_comparable},
        {"1.99999999999999999999999", "1", VersionOrder::not_comparable},
        // full-width letters and digits are not ASCII
        {"\uff561.2", "1.2", VersionOrder::not_comparable},
        {"\uff361.2", "1.2", VersionOrder::not_comparable},
        {"\uff11.2", "1.2", VersionOrder::not_comparable},
        // any number of components
        {"1.2.3.0.0.0.0.0.0.1", "1.2.3", VersionOrder::greater},
        {"1.2.3.0.0.0.0.0.0.0", "1.2.3", VersionOrder::equal},
        {"1.2.2.9.9.9.9.9.9.9", "1.2.3", VersionOrder::less},
        {"2.0.10-a", "2.0.10-b", VersionOrder::equal},
        {"2.0.9", "2.0.10", VersionOrder::less},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(name(compare_versions(c.a, c.b)), name(c.expected)) << c.a << " against " << c.b;
}

// The first member holds the numeric components with leading zeros dropped ("02" gives 2). The
// second is true for "-rc.1" but false for a bare trailing "-" and for a hyphen inside
// "+meta-data". A failed parse converts to false.
TEST(UpdaterVersion, ParsedFields) {
    EXPECT_EQ(parse_version("v02.0.10-rc.1"), (ParsedVersion{{2, 0, 10}, true}));
    EXPECT_EQ(parse_version("3+meta-data"), (ParsedVersion{{3}, false}));
    EXPECT_EQ(parse_version("18446744073709551615"), (ParsedVersion{{UINT64_MAX}, false}));
    EXPECT_EQ(parse_version("1-"), (ParsedVersion{{1}, false}));
    EXPECT_FALSE(parse_version("1.-2"));
}
