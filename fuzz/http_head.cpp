// The response head's header look-up and its "Content-Length" reading.
// Input: header lines "name:value" separated by line feeds, taken as the
// client stores them (name lower-cased, both trimmed). Rules: a header is
// the first of its name; a length is accepted only when every
// Content-Length line and every comma-separated value in them is an
// optional '+' and decimal digits fitting in 64 bits (blanks and tabs around
// a value allowed), all naming the same number; a length present in any
// other form is unusable; no Content-Length at all is neither.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_get.hpp"
#include "fuzz_check.hpp"

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::optional<std::uint64_t> plain_decimal(std::string_view text) {
    text = trim(text);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    zelk::http::Head head;
    while (!input.empty()) {
        const auto nl = input.find('\n');
        const std::string_view line = input.substr(0, nl);
        input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        head.headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }

    bool present = false, usable = true;
    std::optional<std::uint64_t> length;
    for (const auto& [name, value] : head.headers) {
        if (name != "content-length") continue;
        present = true;
        std::string_view rest = value;
        for (;;) {
            const auto comma = rest.find(',');
            const auto v = plain_decimal(rest.substr(0, comma));
            if (!v || (length && *v != *length)) usable = false;
            if (v && !length) length = v;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    const auto got = head.content_length();
    FUZZ_CHECK(head.content_length_unusable() == (present && !usable));
    if (present && usable) FUZZ_CHECK(got == length);
    else FUZZ_CHECK(!got);

    for (const auto& [name, value] : head.headers) {
        const auto first = head.header(name);
        FUZZ_CHECK(first.has_value());
        for (const auto& [n, v] : head.headers)
            if (n == name) {
                FUZZ_CHECK(*first == v);
                break;
            }
    }
    return 0;
}
