// The text of a downloaded file's mark of origin.
#include <gtest/gtest.h>

#include "platform/os/os.hpp"

namespace {

using zelk::os::origin_for_mark;
using zelk::os::zone_identifier_text;

// The mark names where the file came from, never who fetched it: the user
// name and password of the authority go, the rest of the address stays.
TEST(OriginMark, CredentialsAreLeftOut) {
    const struct {
        const char* url;
        const char* mark;
    } cases[] = {
        {"https://files.example/a/report.pdf?x=1#p2", "https://files.example/a/report.pdf?x=1#p2"},
        {"https://user:secret@files.example/a.pdf", "https://files.example/a.pdf"},
        {"http://user@127.0.0.1:8080/a", "http://127.0.0.1:8080/a"},
        {"https://a:b@c@files.example", "https://files.example"},
        {"https://u:p@files.example?q=1", "https://files.example?q=1"},
        {"https://u:p@files.example#f", "https://files.example#f"},
        {"https://u:p@files.example\\a.pdf", "https://files.example\\a.pdf"},
        // An "@" after the authority belongs to the path or the query.
        {"https://files.example/mail/a@b.pdf", "https://files.example/mail/a@b.pdf"},
        {"https://files.example/x?to=a:b@c", "https://files.example/x?to=a:b@c"},
        {"https://files.example\\u:p@x", "https://files.example\\u:p@x"},
        // Without a scheme and "//" there is no authority to clean.
        {"files.example/u:p@x", "files.example/u:p@x"},
        {"/x?u=a://u:p@y", "/x?u=a://u:p@y"},
    };
    for (const auto& c : cases) EXPECT_EQ(origin_for_mark(c.url), c.mark) << c.url;
}

// The mark is one line of ASCII: a line end in the address cannot add a
// line of its own (such as another zone) to the stream.
TEST(OriginMark, OneLineOfAscii) {
    const struct {
        const char* url;
        const char* mark;
    } cases[] = {
        {"https://a.example/x\r\nZoneId=0", "https://a.example/x%0D%0AZoneId=0"},
        {"https://a.example/a b\t\x7f", "https://a.example/a%20b%09%7F"},
        {"https://\u4f8b.example/\u62a5.pdf", "https://%E4%BE%8B.example/%E6%8A%A5.pdf"},
        {"https://a.example/%20\"<>", "https://a.example/%20\"<>"},
    };
    for (const auto& c : cases) EXPECT_EQ(origin_for_mark(c.url), c.mark) << c.url;
}

TEST(OriginMark, ZoneIdentifierStream) {
    EXPECT_EQ(zone_identifier_text("https://files.example/a.pdf"),
              "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=https://files.example/a.pdf\r\n");
    EXPECT_EQ(zone_identifier_text("https://me:pw@files.example/a b.pdf\nZoneId=0"),
              "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=https://files.example/a%20b.pdf%0AZoneId=0\r\n");
}

}  // namespace
