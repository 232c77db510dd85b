// The parts of the HTTPS GET that every implementation shares.
#include "common/http_get.hpp"

#include "common/text.hpp"

namespace zelk::http {

// A linear scan returning a copy of the first value whose name matches exactly; stored names are
// lower-case, so the caller must pass a lower-case name.
std::optional<std::string> Head::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers)
        if (name == lower_name) return value;
    return std::nullopt;
}

// Strips spaces, tabs, CR and LF at both ends; the result views the same characters as `s` and
// lives only as long as they do.
std::string_view trim_ows(std::string_view s) {
    auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
    return s;
}

namespace {

// One value of the header: an optional '+', then decimal digits, no overflow.
std::optional<std::uint64_t> length_value(std::string_view text) {
    // "+12" and " 12 " give 12; "-1", "" and a number too large for 64 bits give nullopt.
    return parse_decimal(trim_ows(text), DecimalSign::optional_plus);
}

enum class LengthField { absent, valid, unusable };

// Every Content-Length line and every comma-separated value in them must
// name the same number.
LengthField read_length(const Head& head, std::uint64_t& out) {
    // "5" and "5, 5" are valid with 5; "5,6", "5," and "x" are unusable, as are two Content-Length
    // lines "5" and "6". `out` holds the agreed value only when valid is returned.
    bool seen = false;
    for (const auto& [name, value] : head.headers) {
        if (name != "content-length") continue;
        std::string_view rest = value;
        for (;;) {
            const auto comma = rest.find(',');
            const auto v = length_value(rest.substr(0, comma));
            if (!v || (seen && *v != out)) return LengthField::unusable;
            out = *v;
            seen = true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return seen ? LengthField::valid : LengthField::absent;
}

}  // namespace

// Gives nullopt both when the header is absent and when it is unusable; content_length_unusable
// tells the two apart, as open() checks first.
std::optional<std::uint64_t> Head::content_length() const {
    std::uint64_t value = 0;
    if (read_length(*this, value) != LengthField::valid) return std::nullopt;
    return value;
}

// Parses the headers anew on each call.
bool Head::content_length_unusable() const {
    std::uint64_t value = 0;
    return read_length(*this, value) == LengthField::unusable;
}

std::expected<Head, Error> get(const std::string& url, const std::function<bool(const Head&)>& on_head,
                               const std::function<bool(std::span<const std::uint8_t>)>& on_data,
                               const Options& options) {
    // The error both callbacks cause by returning false.
    const auto stopped = [] { return std::unexpected(Error{Failure::aborted, "the transfer was stopped by its receiver"}); };
    // The on_head callback runs once after the head, then on_data for each non-empty piece; a null
    // callback is skipped. The reader closes its handles on every return.
    auto reader = BodyReader::open(url, options);
    if (!reader) return std::unexpected(std::move(reader.error()));
    if (on_head && !on_head(reader->head())) return stopped();
    for (;;) {
        auto piece = reader->read();
        if (!piece) return std::unexpected(std::move(piece.error()));
        // An empty piece is the end of a complete body.
        if (piece->empty()) break;
        if (on_data && !on_data(*piece)) return stopped();
    }
    return reader->head();
}

}  // namespace zelk::http
