/*
 * Joins the OS layer's roaming application-data folder with the application identifier, passing
 * the resolver's error text through unchanged.
 */
#include "device/app_data.hpp"

#include "config/app_config.hpp"
#include "platform/os/os.hpp"
#include "common/result.hpp"

namespace zelk::device {

Result<std::filesystem::path> app_data_dir() {
    auto roaming = os::roaming_app_data_dir();
    if (!roaming) return std::unexpected(roaming.error());
    return *roaming / std::string(config::kIdentifier);
}

}  // namespace zelk::device
