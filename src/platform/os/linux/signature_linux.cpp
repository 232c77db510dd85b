// The installer's publisher signature on Linux.
#include "platform/os/os.hpp"

namespace fs = std::filesystem;

namespace zelk::os {

// Publisher signatures are a Windows installer's (Authenticode); a program
// this system can start carries none, so there is nothing that could pass.
Status verify_installer_signature(const fs::path&, std::string_view required_publisher) {
    std::string reason = "this system cannot check an installer's publisher signature";
    if (!required_publisher.empty()) reason += " (required publisher: " + std::string(required_publisher) + ")";
    return std::unexpected(std::move(reason));
}

}  // namespace zelk::os
