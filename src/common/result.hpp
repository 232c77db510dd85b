// The result types of every fallible operation: a value, or the message text
// the page is shown.
#pragma once

#include <expected>
#include <string>

namespace zelk {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

}  // namespace zelk
