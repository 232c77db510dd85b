/*
 * Tests the Linux autostart desktop entry: quoting the executable for Exec, escaping entry values,
 * the exact entry text, and reading an entry back. On reading, the Exec line is parsed into
 * arguments and rewritten in quoted form, while other lines stay as written.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/os/linux/device_linux.hpp"

namespace zelk::os::posix {
namespace {

TEST(AutostartDesktopEntry, ExecQuoting) {
    const struct {
        std::string path, quoted;
    } cases[] = {
        {"/opt/zelk/zelkchat", "\"/opt/zelk/zelkchat\""},
        {"/opt/my apps/zelk chat", "\"/opt/my apps/zelk chat\""},
        {"/a\"b", "\"/a\\\"b\""},
        {"/a`b$c\\d", "\"/a\\`b\\$c\\\\d\""},
        {"/a%f", "\"/a%%f\""},
    };
    // Inside double quotes, a quote, backtick, dollar sign and backslash each get a backslash, and
    // a percent sign is doubled.
    for (const auto& c : cases) EXPECT_EQ(quote_exec_argument(c.path), c.quoted) << c.path;
    // A literal backslash is four backslashes in the file.
    EXPECT_EQ(escape_entry_value(quote_exec_argument("\\")), "\"\\\\\\\\\"");
    EXPECT_EQ(escape_entry_value("a\nb\tc\rd"), "a\\nb\\tc\\rd");
}

TEST(AutostartDesktopEntry, TrickyPathsSurviveTheRoundTrip) {
    const std::string paths[] = {
        "/opt/zelk/zelkchat",
        "/home/u/My Apps/Zelk Chat/zelkchat",
        "/tmp/it's \"quoted\"/zelk",
        "/tmp/`cmd` $HOME ${X} \\n\\/zelk",
        "/tmp/100% %f %u %%/zelk",
        "/tmp/line\nbreak\ttab\rcr/zelk",
        "/tmp/\xE4\xB8\xAD\xE6\x96\x87/zelk",
        " /leading blank",
    };
    for (const auto& path : paths) {
        // The path is only wrapped in plain quotes here; the round trip must still give back
        // exactly one argument equal to the path, and the reading form must show that Exec line.
        const std::string entry = desktop_entry_text("ZelkChat", "\"" + path + "\"");
        std::optional<std::string> exec;
        for (std::size_t pos = 0; pos < entry.size();) {
            const std::size_t lf = entry.find('\n', pos);
            const std::string line = entry.substr(pos, lf - pos);
            if (line.starts_with("Exec=")) exec = line.substr(5);
            pos = lf + 1;
        }
        ASSERT_TRUE(exec) << entry;
        const auto args = parse_exec_value(*exec);
        ASSERT_TRUE(args) << *exec;
        EXPECT_EQ(*args, std::vector<std::string>{path}) << *exec;
        EXPECT_NE(entry_text_for_reading(entry).find("Exec=\"" + path + "\"\n"), std::string::npos) << path;
    }
}

TEST(AutostartDesktopEntry, EntryShape) {
    EXPECT_EQ(desktop_entry_text("ZelkChat", "\"/opt/zelk/zelkchat\""),
              "[Desktop Entry]\nType=Application\nName=ZelkChat\nExec=\"/opt/zelk/zelkchat\"\n"
              "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
}

TEST(AutostartDesktopEntry, ReadingLeavesOtherLinesAlone) {
    // Reading keeps CRLF ends and other lines' escapes, accepts spaces around the equals sign, and
    // rewrites Exec with each argument in double quotes.
    EXPECT_EQ(entry_text_for_reading("[Desktop Entry]\r\nName=A\\sB\r\nExec = /usr/bin/zelk  --hidden\r\nX=1"),
              "[Desktop Entry]\r\nName=A\\sB\r\nExec=\"/usr/bin/zelk\" \"--hidden\"\r\nX=1");
    EXPECT_EQ(entry_text_for_reading("Exec=\"unterminated\n"), "Exec=\"unterminated\n");
    // An unclosed quote or a trailing backslash makes parsing fail, and reading leaves such an
    // Exec line unchanged.
    EXPECT_FALSE(parse_exec_value("\"open"));
    EXPECT_FALSE(parse_exec_value("trailing\\"));
}

}  // namespace
}  // namespace zelk::os::posix
