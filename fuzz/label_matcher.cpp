// The permission label matcher against a plain statement of the glob rule
// ('*' any run of bytes, '?' exactly one, anything else itself). Input: the
// pattern, a line feed, the label.
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "platform/framework/permissions.hpp"

namespace {

// Dynamic programming over (pattern prefix, label prefix).
bool reference_match(std::string_view pattern, std::string_view label) {
    std::vector<char> row(label.size() + 1, 0), next(label.size() + 1, 0);
    row[0] = 1;
    for (std::size_t j = 1; j <= label.size(); ++j) row[j] = 0;
    for (const char p : pattern) {
        next.assign(label.size() + 1, 0);
        if (p == '*') {
            char any = 0;
            for (std::size_t j = 0; j <= label.size(); ++j) {
                any = any || row[j];
                next[j] = any;
            }
        } else {
            for (std::size_t j = 1; j <= label.size(); ++j) next[j] = row[j - 1] && (p == '?' || p == label[j - 1]);
        }
        row.swap(next);
    }
    return row[label.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto lf = text.find('\n');
    if (lf == std::string_view::npos) return 0;
    const std::string_view pattern = text.substr(0, lf), label = text.substr(lf + 1);
    if (pattern.size() > 256 || label.size() > 256) return 0;
    FUZZ_CHECK(zelk::fw::label_matches(pattern, label) == reference_match(pattern, label));
    return 0;
}
