// The readers of "Content-Length": the response head's, the download
// worker's and the installer download's. Rules: each accepts exactly the
// decimal digits with an optional leading '+' that fit in 64 bits and gives
// the value the standard library reads; a head whose one length is in any
// other form calls it unusable (the transfer then fails). Lists of values
// and blanks around them are the http_head target's.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_get.hpp"
#include "downloads/download.hpp"
#include "fuzz_check.hpp"
#include "updater/download.hpp"

namespace {

std::optional<std::uint64_t> reference(std::string_view text, bool plus_allowed) {
    if (plus_allowed && text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(zelk::downloads::parse_download_total(text) == reference(text, true));
    FUZZ_CHECK(!zelk::downloads::parse_download_total(std::nullopt));
    FUZZ_CHECK(zelk::updater::parse_content_length(text) == reference(text, true));

    if (text.find_first_of(", \t\r\n") == std::string_view::npos) {
        zelk::http::Head head;
        head.headers = {{"content-type", "text/plain"}, {"content-length", std::string(text)}};
        FUZZ_CHECK(head.header("content-length") == text);
        FUZZ_CHECK(head.content_length() == reference(text, true));
        FUZZ_CHECK(head.content_length_unusable() == !reference(text, true));
    }
    return 0;
}
