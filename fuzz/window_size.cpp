// The window-size file. Rule: an accepted size is within bounds and its
// written form reads back as the same size.
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "lib/window.hpp"

using namespace zelk::host;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = parse_window_size(text);
    if (!parsed) return 0;
    FUZZ_CHECK(window_size_in_bounds(*parsed));
    FUZZ_CHECK(parse_window_size(format_window_size(*parsed)) == parsed);
    return 0;
}
