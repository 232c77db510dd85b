/*
 * Reports a state type managed twice on stderr, then ends the process with status 101.
 */
#include <cstdio>
#include <cstdlib>

#include "platform/framework/framework.hpp"

namespace zelk::fw {

void Builder::fatal_duplicate_state(const char* type) {
    std::fprintf(stderr, "state for type '%s' is already managed\n", type);
    std::exit(101);
}

}  // namespace zelk::fw
