// The reader of "Content-Length" that the response head, the download worker
// and the installer download share. Rules: every comma-separated value of
// every line of that name, trimmed, is exactly the decimal digits (with one
// optional leading '+') that fit in 64 bits, and all of them are the same
// number, which is the one the standard library reads; anything else is
// unusable. The input is one line, then the same line beside a second "7".
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_get.hpp"
#include "fuzz_check.hpp"

namespace {

std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

std::optional<std::uint64_t> one_value(std::string_view text) {
    text = trimmed(text);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// Nothing for an unusable field; `present` says whether there was one at all.
std::optional<std::uint64_t> reference(const std::vector<std::string>& lines, bool& present) {
    present = !lines.empty();
    std::optional<std::uint64_t> seen;
    for (std::string_view line : lines) {
        for (;;) {
            const auto comma = line.find(',');
            const auto v = one_value(line.substr(0, comma));
            if (!v || (seen && *seen != *v)) return std::nullopt;
            seen = v;
            if (comma == std::string_view::npos) break;
            line.remove_prefix(comma + 1);
        }
    }
    return seen;
}

void check(const std::vector<std::string>& lines) {
    zelk::http::Head head;
    head.headers.emplace_back("content-type", "text/plain");
    for (const auto& line : lines) head.headers.emplace_back("content-length", line);
    bool present = false;
    const auto expected = reference(lines, present);
    FUZZ_CHECK(head.content_length() == expected);
    FUZZ_CHECK(head.content_length_unusable() == (present && !expected));
    if (!lines.empty()) FUZZ_CHECK(head.header("content-length") == lines.front());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check({text});
    check({text, "7"});
    return 0;
}
