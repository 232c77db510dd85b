// The per-user application-data folder: the roaming application-data folder
// joined with the application identifier. Nothing is created here.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace zelk::device {

// Any thread. The error is the folder resolver's text.
std::expected<std::filesystem::path, std::string> app_data_dir();

}  // namespace zelk::device
