// The per-user application-data folder: the roaming application-data folder
// joined with the application identifier. Nothing is created here.
#pragma once

#include <filesystem>
#include <string>
#include "common/result.hpp"

namespace zelk::device {

// Any thread. The error is the folder resolver's text.
Result<std::filesystem::path> app_data_dir();

}  // namespace zelk::device
