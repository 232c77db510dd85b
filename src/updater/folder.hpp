// The update folder, the names of the installer and partial-installer files
// in it, and the start-up clean-up.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include "common/result.hpp"

namespace zelk::updater {

inline constexpr std::string_view kUpdateFolderName = "ZelkChatUpdate";

// ASCII letters, digits, '-', '.' and '_' stay; every other character (a
// whole code point; each ill-formed byte counts as one) becomes '_'.
std::string sanitize_version(std::string_view version);

// "ZelkChat-{sanitised}-setup.exe" and "ZelkChat-{sanitised}-setup.download".
std::string installer_file_name(std::string_view version);
std::string partial_installer_file_name(std::string_view version);

// The per-user base folder (os::update_base_dir: the temporary folder on
// Windows, the cache folder on Linux) joined with "ZelkChatUpdate", computed
// afresh each call. Only used through os::PrivateDir, which refuses a folder
// that is a link, belongs to someone else or that others can write.
Result<std::filesystem::path> update_dir();

// Deletes the installers and partial installers in the update folder whose
// version is not newer than `current_version`; leaves everything else alone.
// Silent on every failure; never creates or removes the folder, and leaves a
// folder that fails the private-folder check alone. Blocking: the
// setup hook runs it on a detached thread of its own.
void clean_update_dir(const std::string& current_version);

}  // namespace zelk::updater
