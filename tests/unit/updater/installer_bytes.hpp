// Stand-in installer files for the updater's tests.
#pragma once

#include <cstddef>
#include <string>

namespace zelk::test {

// "MZ" followed by filler up to `size` bytes.
inline std::string installer_bytes(std::size_t size, char fill = 'x') {
    std::string s(size, fill);
    if (size > 0) s[0] = 'M';
    if (size > 1) s[1] = 'Z';
    return s;
}

}  // namespace zelk::test
