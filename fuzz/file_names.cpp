// Cleaning the name a page gives a download, and fitting it into the bytes a
// folder entry takes. Rules: the cleaned name is one plain name inside the
// folder (no separator, not "." or ".."), valid UTF-8, free of the forbidden
// characters, not a reserved device name, never beginning with white space,
// at most 180 characters unless prefixed as a reserved one, and, unless cut
// at 180, without trailing dots or blanks; fitted, then numbered up to
// "(9999)" with the partial suffix, it never takes more than 255 bytes. The
// reserved-name check agrees with a plain statement of the rule.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "downloads/file_names.hpp"
#include "fuzz_check.hpp"

using namespace zelk;
using namespace zelk::downloads;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFittedBytes = 255 - 7 - kPartialSuffix.size();

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < s.size(); ++n) next_code_point(s, pos);
    return n;
}

void check_plain_name(std::string_view name) {
    FUZZ_CHECK(!name.empty() && name != "." && name != "..");
    FUZZ_CHECK(name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos);
    FUZZ_CHECK(name.find('\0') == std::string_view::npos);
    FUZZ_CHECK(is_valid_utf8(name));
    const fs::path folder = "/downloads";
    FUZZ_CHECK((folder / std::string(name)).parent_path() == folder);
}

// The reserved device names as a plain statement: the stem before the first
// ".", without the blanks at its end, in ASCII upper case, is CON, PRN, AUX,
// NUL, CONIN$ or CONOUT$, or COM/LPT and one digit (0-9 or a superscript
// 1, 2 or 3).
bool reference_reserved(std::string_view name) {
    std::string stem(name.substr(0, name.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (auto& c : stem)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    for (const char* reserved : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (stem == reserved) return true;
    if (!stem.starts_with("COM") && !stem.starts_with("LPT")) return false;
    const std::string digit = stem.substr(3);
    return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\u00b9" || digit == "\u00b2" ||
           digit == "\u00b3";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    FUZZ_CHECK(is_reserved_device_name(text) == reference_reserved(text));
    const std::string cleaned = sanitize_file_name(text);
    check_plain_name(cleaned);
    FUZZ_CHECK(cleaned.find_first_of("\"*:<>?|") == std::string::npos);
    for (unsigned char c : cleaned) FUZZ_CHECK(c >= 0x20 && c != 0x7F);
    for (std::size_t pos = 0; pos < cleaned.size();) {
        const auto c = next_code_point(cleaned, pos);
        FUZZ_CHECK(c && !(*c >= 0x80 && *c <= 0x9F));
    }
    // Cutting at 180 characters comes after the trimming, so only a name
    // that was not cut is sure to end in neither.
    const bool cut = char_count(cleaned) == kMaxNameChars;
    if (!cut) FUZZ_CHECK(cleaned.back() != '.' && cleaned.back() != ' ');
    FUZZ_CHECK(!is_reserved_device_name(cleaned));
    // A reserved name keeps its length behind the prefix; the byte fitting
    // below bounds it.
    const bool prefixed = cleaned.starts_with(std::string(kDefaultFileName) + "_");
    if (!prefixed) FUZZ_CHECK(char_count(cleaned) <= kMaxNameChars);
    // White space is trimmed before trailing dots go, so a name may end in
    // white space other than a blank ("a\u00A0."), but never begin with it.
    if (!prefixed) FUZZ_CHECK(trim_unicode_white_space(cleaned).data() == cleaned.data());

    const std::string fitted = fit_file_name_bytes(cleaned, kFittedBytes);
    check_plain_name(fitted);
    FUZZ_CHECK(fitted.size() <= kFittedBytes);
    if (cleaned.size() <= kFittedBytes) FUZZ_CHECK(fitted == cleaned);
    const std::string last = numbered_file_name(fitted, kMaxNameCounter) + std::string(kPartialSuffix);
    FUZZ_CHECK(last.size() <= 255);
    check_plain_name(last);

    // Fitting any valid text to any size keeps whole characters.
    if (is_valid_utf8(text) && size > 0) {
        const std::size_t max = data[0];
        const std::string cut = fit_file_name_bytes(text, max);
        FUZZ_CHECK(is_valid_utf8(cut));
        if (max >= 4) FUZZ_CHECK(cut.size() <= max);
    }
    return 0;
}
