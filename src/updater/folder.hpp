// The update folder inside the temporary folder, the names of the installer
// and partial-installer files in it, and the start-up clean-up.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zelk::updater {

inline constexpr std::string_view kUpdateFolderName = "ZelkChatUpdate";

// ASCII letters, digits, '-', '.' and '_' stay; every other character (a
// whole code point; each ill-formed byte counts as one) becomes '_'.
std::string sanitize_version(std::string_view version);

// "ZelkChat-{sanitised}-setup.exe" and "ZelkChat-{sanitised}-setup.download".
std::string installer_file_name(std::string_view version);
std::string partial_installer_file_name(std::string_view version);

// The temporary folder joined with "ZelkChatUpdate", computed afresh each call.
std::filesystem::path update_dir();
std::filesystem::path installer_path(std::string_view version);
std::filesystem::path partial_installer_path(std::string_view version);

// Deletes the installers and partial installers in the update folder whose
// version is not newer than `current_version`; leaves everything else alone.
// Silent on every failure; never creates or removes the folder. Blocking: the
// setup hook runs it on a detached thread of its own.
void clean_update_dir(const std::string& current_version);

}  // namespace zelk::updater
