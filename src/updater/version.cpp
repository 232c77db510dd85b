/*
 * Parses version strings into lists of decimal numbers plus a pre-release flag, and orders two of
 * them. compare_versions parses each side through parse_version, which first trims white space and
 * leading v's, then splits the part before any '-' or '+' at full stops. Missing trailing numbers
 * count as zero, so "1.2" equals "1.2.0", and a pre-release sorts below the same numbers without
 * one.
 */
#include "updater/version.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace zelk::updater {

std::string_view strip_version_prefix(std::string_view text) {
    text = trim_unicode_white_space(text);
    while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
    return text;
}

std::optional<ParsedVersion> parse_version(std::string_view text) {
    text = strip_version_prefix(text);

    ParsedVersion parsed;
    std::string_view core = text;
    if (const auto cut = text.find_first_of("-+"); cut != std::string_view::npos) {
        core = text.substr(0, cut);
        // Only a '-' with text after it marks a pre-release: "1.0-" and "1.0+rc" are plain
        // releases, though both lose their tail.
        parsed.pre_release = text[cut] == '-' && cut + 1 < text.size();
    }

    // Every part between full stops: non-empty, ASCII digits, fits in 64 bits.
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = std::min(core.find('.', start), core.size());
        // A piece with no digits, as in "1..2" or "1.", makes the whole version fail.
        const auto value = parse_decimal(core.substr(start, dot - start));
        if (!value) return std::nullopt;
        parsed.numbers.push_back(*value);
        if (dot == core.size()) break;
        start = dot + 1;
    }
    return parsed;
}

VersionOrder compare_versions(std::string_view a, std::string_view b) {
    const auto pa = parse_version(a);
    if (!pa) return VersionOrder::not_comparable;
    const auto pb = parse_version(b);
    if (!pb) return VersionOrder::not_comparable;

    const std::size_t n = std::max(pa->numbers.size(), pb->numbers.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t x = i < pa->numbers.size() ? pa->numbers[i] : 0;
        const std::uint64_t y = i < pb->numbers.size() ? pb->numbers[i] : 0;
        if (x != y) return x < y ? VersionOrder::less : VersionOrder::greater;
    }
    if (pa->pre_release == pb->pre_release) return VersionOrder::equal;
    return pa->pre_release ? VersionOrder::less : VersionOrder::greater;
}

}  // namespace zelk::updater
