// Cleaning download names and choosing a free one.
#include <cstdlib>
#include <gtest/gtest.h>

#include <fstream>

#include "downloads/file_names.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace zelk::downloads;

// Concatenates n copies of s; with n of zero or less it returns an empty string.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(DownloadsSanitize, CleansNames) {
    // Both slash and backslash end a component, so "a/b\\c:d.txt" keeps only "c:d.txt", and its
    // colon becomes '_'. In " \t " the tab becomes '_' before blanks are trimmed, which leaves
    // "_".
    const std::pair<std::string, std::string> cases[] = {
        {"report.pdf", "report.pdf"},
        {"a/b\\c:d.txt", "c_d.txt"},
        {"report.pdf  . .", "report.pdf"},
        {"...", "下载的文件"},
        {"dir/", "下载的文件"},
        {"", "下载的文件"},
        {"\u3000 \u2003", "下载的文件"},                 // only white space
        {" \t ", "_"},                                   // a tab is replaced before the trim
        {"  spaced name.txt\u00a0", "spaced name.txt"},  // Unicode white space trimmed
        {"a\"b*c:d<e>f?g|h", "a_b_c_d_e_f_g_h"},
        {std::string("x\x01y\x1fz\x7f", 6) + "\u0085\u009f.bin", "x_y_z___.bin"},
        {std::string("nul\0byte", 8), "nul_byte"},
        {"tab\tin.txt", "tab_in.txt"},
        {"résumé 报告.docx", "résumé 报告.docx"},
        {"bad\xff.txt", "bad\uFFFD.txt"},
        {".profile", ".profile"},
        {"name. . .", "name"},
        // Bidirectional controls would show the name in another order.
        {"invoice\u202etxt.exe", "invoice_txt.exe"},
        {"\u202a\u202b\u202c\u202d.txt", "____.txt"},
        {"a\u2066b\u2067c\u2068d\u2069.pdf", "a_b_c_d_.pdf"},
        {"a\u2065b\u206ac\u200f\u2029.txt", "a\u2065b\u206ac\u200f\u2029.txt"},  // neighbours stay
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(sanitize_file_name(input), expected) << input;
}

// A name is reserved when the part before its first dot, ignoring case and trailing blanks, is a
// device name. COM and LPT count only with digits 1 to 9 or superscripts one to three, so COM10
// and COM⁴ pass unchanged.
TEST(DownloadsSanitize, PrefixesReservedDeviceNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"con", "下载的文件_con"},
        {"Con.txt", "下载的文件_Con.txt"},
        {"nul ", "下载的文件_nul"},
        {"COM1.log", "下载的文件_COM1.log"},
        {"lpt9", "下载的文件_lpt9"},
        {"aux.tar.gz", "下载的文件_aux.tar.gz"},
        {"PRN", "下载的文件_PRN"},
        {"COM10.log", "COM10.log"},
        {"LPTX.txt", "LPTX.txt"},
        {"console.txt", "console.txt"},
        {"xcon", "xcon"},
        {"com", "com"},
        // Windows also ignores blanks before the dot and knows these devices.
        {"CON .txt", "下载的文件_CON .txt"},
        {"conin$", "下载的文件_conin$"},
        {"CONOUT$.log", "下载的文件_CONOUT$.log"},
        {"COM\u00b9", "下载的文件_COM\u00b9"},
        {"lpt\u00b2.txt", "下载的文件_lpt\u00b2.txt"},
        {"LPT\u00b3", "下载的文件_LPT\u00b3"},
        {"COM\u2074", "COM\u2074"},
        {"CONIN", "CONIN"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(sanitize_file_name(input), expected) << input;
    // A reserved name is not shortened.
    const std::string long_reserved = "con." + repeat("x", 300);
    // The prefixed reserved name keeps all of its 304 characters, with no cut to 180.
    EXPECT_EQ(sanitize_file_name(long_reserved), "下载的文件_" + long_reserved);
}

// A cut obeys the name rules again: no trailing dot or blank, no device name.
TEST(DownloadsSanitize, TheRulesHoldAfterEveryCut) {
    // The 180-character cut ends in the dot, which is then dropped, leaving the 179 letters.
    EXPECT_EQ(sanitize_file_name(repeat("a", 179) + "." + repeat("b", 50)), repeat("a", 179));
    EXPECT_EQ(sanitize_file_name(repeat("a", 178) + " ." + repeat("b", 50)), repeat("a", 178));
    // The name is 181 characters, so the cut leaves "CON" and 177 blanks. Trimming gives "CON",
    // which is reserved and so gets the prefix.
    EXPECT_EQ(sanitize_file_name("CON" + repeat(" ", 177) + "x"), "下载的文件_CON");
    // Nothing but dots and blanks within the first 180 characters: never an empty name.
    EXPECT_EQ(sanitize_file_name(repeat(".", 200) + "x"), "下载的文件");
    EXPECT_EQ(sanitize_file_name(".." + repeat(" ", 190) + "x.txt"), "下载的文件");
    // The byte limit of the file system, keeping the extension.
    const std::string ext = "." + repeat("e", 200);
    EXPECT_EQ(fit_file_name_bytes("COM1abcdef.txt", 8), "下.txt");  // COM1.txt, prefixed, cut again
    // Three bytes leave "ab ", and the trailing blank is then dropped.
    EXPECT_EQ(fit_file_name_bytes("ab " + repeat("c", 300), 3), "ab");
    EXPECT_EQ(fit_file_name_bytes("a." + repeat(".", 300), 10), "a");
    // Too small for even the default name's first character: nothing, not an endless cut.
    for (std::size_t max : {0u, 1u, 2u}) {
        EXPECT_EQ(fit_file_name_bytes("...", max), "") << max;
    }
    // Four dots trim to nothing and fall back to the default name; its first character takes three
    // UTF-8 bytes, so a limit of 3 keeps exactly that character.
    EXPECT_EQ(fit_file_name_bytes("....", 3), "下");
    // A cut to COM1.eee… with no room for the prefix and the whole extension.
    for (const std::string& name : {"COM1abcdef" + ext, "CON " + repeat("x", 300), "lpt\u00b9x." + repeat("y", 230)}) {
        // Whatever the cut, the result must fit in 205 bytes, must not be a device name, and must
        // not end in a dot or a blank.
        const std::string fitted = fit_file_name_bytes(name, 205);
        EXPECT_LE(fitted.size(), 205u) << name;
        EXPECT_FALSE(is_reserved_device_name(fitted)) << fitted;
        EXPECT_FALSE(fitted.ends_with('.') || fitted.ends_with(' ')) << fitted;
    }
}

TEST(DownloadsSanitize, CutsToOneHundredEightyCharacters) {
    // The limit counts characters, not bytes: the three-byte 报 and the four-byte emoji each count
    // as one.
    EXPECT_EQ(sanitize_file_name(repeat("a", 300)), repeat("a", 180));
    EXPECT_EQ(sanitize_file_name(repeat("报", 300)), repeat("报", 180));
    EXPECT_EQ(sanitize_file_name(repeat("a", 180)), repeat("a", 180));
    EXPECT_EQ(sanitize_file_name(repeat("😀", 200)), repeat("😀", 180));
}

TEST(DownloadsNames, AFinalNameNeverEndsInThePartialSuffix) {
    const std::pair<std::string, std::string> cases[] = {
        {"a.pdf.zcdownload", "a.pdf_zcdownload"},
        {"A.ZCDOWNLOAD", "A_ZCDOWNLOAD"},
        {".zcdownload", "_zcdownload"},
        {"a.zcdownload.pdf", "a.zcdownload.pdf"},
        {"a.zcdownloads", "a.zcdownloads"},
        {"zcdownload", "zcdownload"},
    };
    // Only a final ".zcdownload", in any case, loses its dot to '_'; the suffix elsewhere or with
    // extra letters is kept.
    for (const auto& [input, expected] : cases) EXPECT_EQ(without_partial_suffix(input), expected) << input;
}

TEST(DownloadsNames, NumberedCandidates) {
    // Number 0 means the name itself. Other numbers go before the last dot, and a name whose only
    // dot comes first, like ".profile", is treated as having no extension.
    EXPECT_EQ(numbered_file_name("report.pdf", 0), "report.pdf");
    EXPECT_EQ(numbered_file_name("report.pdf", 2), "report (2).pdf");
    EXPECT_EQ(numbered_file_name("a.tar.gz", 1), "a.tar (1).gz");
    EXPECT_EQ(numbered_file_name("README", 1), "README (1)");
    EXPECT_EQ(numbered_file_name(".profile", 1), ".profile (1)");
    EXPECT_EQ(numbered_file_name("x.", 9999), "x (9999).");
}

TEST(DownloadsNames, FitsTheFileSystemByteLimitKeepingTheExtension) {
    EXPECT_EQ(fit_file_name_bytes("short.txt", 230), "short.txt");
    const std::string chinese = repeat("报", 180) + ".pdf";  // 544 bytes
    // The .pdf takes 4 of the 230 bytes, which leaves 226 for the stem. 75 whole three-byte
    // characters use 225, giving 229 bytes in all.
    const std::string fitted = fit_file_name_bytes(chinese, 230);
    EXPECT_LE(fitted.size(), 230u);
    EXPECT_EQ(fitted, repeat("报", 75) + ".pdf");  // whole characters only
    // The extension is longer than the limit, so the result is just the first 10 bytes of the
    // name.
    EXPECT_EQ(fit_file_name_bytes("a." + repeat("e", 300), 10), "a.eeeeeeee");
}

class DownloadsFreeName : public ::testing::Test {
protected:
    // Creates a one-byte file with that name in the temporary folder.
    void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }
    zelk::test::TempDir tmp_{"zelk-names"};
    std::filesystem::path dir_ = tmp_.path;
};

TEST_F(DownloadsFreeName, TakesTheFirstFreeCandidate) {
    EXPECT_EQ(choose_free_download_path(dir_, "a.tar.gz"), dir_ / "a.tar.gz");
    touch("a.tar.gz");
    EXPECT_EQ(choose_free_download_path(dir_, "a.tar.gz"), dir_ / "a.tar (1).gz");
    touch("a.tar (1).gz");
    EXPECT_EQ(choose_free_download_path(dir_, "a.tar.gz"), dir_ / "a.tar (2).gz");
    touch("README");
    EXPECT_EQ(choose_free_download_path(dir_, "README"), dir_ / "README (1)");
    // A folder or a dangling link also takes a name.
    std::filesystem::create_directory(dir_ / "folder");
    EXPECT_EQ(choose_free_download_path(dir_, "folder"), dir_ / "folder (1)");
    // std::filesystem::exists reports a dangling link as absent, yet the name is still taken and
    // must be skipped.
    std::filesystem::create_symlink(dir_ / "nowhere", dir_ / "link");
    EXPECT_EQ(choose_free_download_path(dir_, "link"), dir_ / "link (1)");
    // Choosing a name only checks candidates and never creates the file.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "a.tar (2).gz"));  // nothing is created
}

TEST_F(DownloadsFreeName, FailsWhenEveryNumberIsTaken) {
    touch("f.txt");
    // Fills the plain name and every number from 1 to 9999, the last candidate tried.
    for (int n = 1; n <= 9999; ++n) touch(numbered_file_name("f.txt", n));
    auto chosen = choose_free_download_path(dir_, "f.txt");
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error(), kNoFreeNameMessage);
    // Freeing only the last number makes it the first free candidate.
    std::filesystem::remove(dir_ / "f (9999).txt");
    EXPECT_EQ(choose_free_download_path(dir_, "f.txt"), dir_ / "f (9999).txt");
}

}  // namespace
