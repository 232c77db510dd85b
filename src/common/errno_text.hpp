// The system's text for an errno value.
#pragma once

#include <string>
#include <system_error>

namespace zelk {

inline std::string errno_text(int err) { return std::system_category().message(err); }

}  // namespace zelk
