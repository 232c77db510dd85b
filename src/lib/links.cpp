/*
 * Checks a link and makes it safe to pass on: white space is trimmed, only http or https links go
 * on, inner blanks and control characters are percent-encoded, and the result goes to the opener,
 * which is the system's by default.
 */
#include "lib/links.hpp"

#include <string_view>

#include "common/text.hpp"
#include "platform/os/os.hpp"
#include "common/result.hpp"

namespace zelk::host {

namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string encode_link_blanks_and_controls(std::string_view link) {
    std::string out;
    out.reserve(link.size());
    for (std::size_t pos = 0; pos < link.size();) {
        const std::size_t start = pos;
        // next_code_point advances pos; on ill-formed bytes c is empty and those bytes are copied
        // unchanged. A no-break space (bytes C2 A0) becomes "%C2%A0".
        const auto c = next_code_point(link, pos);
        const std::string_view bytes = link.substr(start, pos - start);
        if (c && (is_control(*c) || is_unicode_white_space(*c))) {
            out += percent_encode_bytes(bytes, [](unsigned char) { return true; });
        } else {
            out += bytes;
        }
    }
    return out;
}

Status open_external_url(
    const std::string& url, const std::function<Status(const std::string&)>& opener) {
    const std::string_view link = trim_unicode_white_space(url);
    if (!is_web_address(link))
        return std::unexpected(std::string("only http/https URLs can be opened"));
    // Encoding happens after trimming, so only blanks inside the link get encoded.
    return opener(encode_link_blanks_and_controls(link));
}

Status open_external_url(const std::string& url) {
    return open_external_url(url, [](const std::string& link) { return os::open_url(link); });
}

}  // namespace zelk::host
