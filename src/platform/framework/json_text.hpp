// JSON across the bridge, both ways. What a page sends is read with a bound
// on its size and on how deeply it nests; every answer and every event the
// host sends is written by one function, with the same nesting bound,
// because the library's writer (like its copy) recurses once a level.
// Any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/framework/framework.hpp"

namespace zelk::fw {

// Arrays and objects inside each other, the outermost counting as one.
inline constexpr std::size_t kMaxJsonNesting = 128;
// One batch of requests from a page, in bytes, before anything in it is read.
inline constexpr std::size_t kMaxBatchBytes = std::size_t(8) << 20;

inline constexpr std::string_view kMalformedRequest = "malformed request";
inline constexpr std::string_view kNestedTooDeeply = "malformed request: nested more than 128 levels deep";
inline constexpr std::string_view kBatchTooLarge = "request too large: a batch holds at most 8388608 bytes";

// One JSON text from a page. Fails with kMalformedRequest, or with
// kNestedTooDeeply for a text nested deeper than kMaxJsonNesting.
Result<Json> parse_page_json(std::string_view text);

// How deeply `value` nests (0 for a scalar), counted without recursion and
// no further than `limit` + 1.
std::size_t json_nesting(const Json& value, std::size_t limit = kMaxJsonNesting);

// The compact text of `value`. Text that is not UTF-8 is written with
// U+FFFD in place of each bad sequence; a value nested deeper than
// kMaxJsonNesting is refused.
Result<std::string> to_json_text(const Json& value);

// The text of one event as the page's bridge reads it:
// {"event":<name>,"payload":<payload>}, within the same nesting bound.
Result<std::string> event_text(std::string_view event, const Json& payload);

}  // namespace zelk::fw
