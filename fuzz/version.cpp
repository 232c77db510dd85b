// The version parser and comparison. Input: two versions separated by the
// first line feed. Rules: comparison is an order (reversing the operands
// reverses the result, a version equals itself), and decimal parsing agrees
// with the standard library.
#include <charconv>
#include <cstdint>
#include <string_view>

#include "common/text.hpp"
#include "fuzz_check.hpp"
#include "updater/version.hpp"

using namespace zelk::updater;

namespace {

VersionOrder reversed(VersionOrder o) {
    switch (o) {
        case VersionOrder::less: return VersionOrder::greater;
        case VersionOrder::greater: return VersionOrder::less;
        default: return o;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto lf = text.find('\n');
    const std::string_view a = text.substr(0, lf);
    const std::string_view b = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);

    const auto pa = parse_version(a);
    const auto pb = parse_version(b);
    if (pa) FUZZ_CHECK(!pa->numbers.empty());
    const auto ab = compare_versions(a, b);
    FUZZ_CHECK((ab == VersionOrder::not_comparable) == (!pa || !pb));
    FUZZ_CHECK(compare_versions(b, a) == reversed(ab));
    if (pa) FUZZ_CHECK(compare_versions(a, a) == VersionOrder::equal);

    (void)strip_version_prefix(a);
    const auto n = zelk::parse_decimal(a);
    std::uint64_t expected = 0;
    const bool digits_only = !a.empty() && a.find_first_not_of("0123456789") == std::string_view::npos;
    const auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), expected);
    const bool fits = digits_only && ec == std::errc{} && end == a.data() + a.size();
    FUZZ_CHECK(n.has_value() == fits);
    if (n) FUZZ_CHECK(*n == expected);
    return 0;
}
