#include "lib/links.hpp"

#include "common/text.hpp"
#include "platform/os/os.hpp"

namespace zelk {

std::expected<void, std::string> open_external_url(
    const std::string& url, const std::function<std::expected<void, std::string>(const std::string&)>& opener) {
    const std::string link(trim_unicode_white_space(url));
    if (!is_web_address(link))
        return std::unexpected(std::string("only http/https URLs can be opened"));
    return opener(link);
}

std::expected<void, std::string> open_external_url(const std::string& url) {
    return open_external_url(url, [](const std::string& link) { return os::open_url(link); });
}

}  // namespace zelk
