// The parts of the HTTPS GET that every implementation shares.
#include "common/http_get.hpp"

namespace zelk::http {

std::optional<std::string> Head::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers)
        if (name == lower_name) return value;
    return std::nullopt;
}

std::optional<std::uint64_t> Head::content_length() const {
    const auto text = header("content-length");
    if (!text || text->empty() || text->size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = std::uint64_t(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace zelk::http
