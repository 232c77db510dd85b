/*
 * Builds the update folder's path and the names of installer and partial-installer files from a
 * sanitised version, and deletes outdated ones at start-up. Every name is the fixed prefix, the
 * sanitised version and one of two endings, so clean_update_dir can take a file name apart again:
 * it strips the prefix and ending to recover the version text and compares that with the running
 * version. The folder is only listed and changed through os::PrivateDir.
 */
#include "updater/folder.hpp"

#include <system_error>

#include "common/path_text.hpp"
#include "common/text.hpp"
#include "platform/os/os.hpp"
#include "updater/version.hpp"
#include "common/result.hpp"

namespace zelk::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "ZelkChat-";
constexpr std::string_view kInstallerEnding = "-setup.exe";
constexpr std::string_view kPartialEnding = "-setup.download";

// Only ASCII is kept, and the test is made on whole code points, so the bytes of a multi-byte
// character can never slip through one by one.
bool keeps_character(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

}  // namespace

std::string sanitize_version(std::string_view version) {
    std::string out;
    out.reserve(version.size());
    for (std::size_t pos = 0; pos < version.size();) {
        const auto cp = next_code_point(version, pos);
        // An empty result from next_code_point (an ill-formed byte) also becomes '_'; the cast is
        // exact because only ASCII is kept. Example: "1.2/3é" gives "1.2_3_", with é as one '_'.
        out += cp && keeps_character(*cp) ? static_cast<char>(*cp) : '_';
    }
    return out;
}

std::string installer_file_name(std::string_view version) {
    return std::string(kPrefix) + sanitize_version(version) + std::string(kInstallerEnding);
}

std::string partial_installer_file_name(std::string_view version) {
    return std::string(kPrefix) + sanitize_version(version) + std::string(kPartialEnding);
}

Result<fs::path> update_dir() {
    auto base = os::update_base_dir();
    if (!base) return std::unexpected(base.error());
    // A relative base is refused so that the folder never depends on the working directory.
    if (!base->is_absolute()) return std::unexpected("not an absolute path: " + path_to_utf8(*base));
    return *base / kUpdateFolderName;
}

void clean_update_dir(const std::string& current_version) {
    const auto path = update_dir();
    if (!path) return;
    const auto dir = os::PrivateDir::open(*path, false);
    if (!dir) return;
    std::error_code ec;
    fs::directory_iterator it(dir->path(), ec);
    if (ec) return;
    // An error while advancing ends the whole clean-up silently; files not yet reached stay.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        const std::string name = utf8_lossy(path_to_utf8(it->path().filename()));
        if (!name.starts_with(kPrefix)) continue;
        // Example: "ZelkChat-1.2.0-setup.exe" leaves "1.2.0" to compare.
        std::string_view tail = std::string_view(name).substr(kPrefix.size());
        if (tail.ends_with(kInstallerEnding)) {
            tail.remove_suffix(kInstallerEnding.size());
        } else if (tail.ends_with(kPartialEnding)) {
            tail.remove_suffix(kPartialEnding.size());
        } else {
            continue;
        }
        const VersionOrder order = compare_versions(tail, current_version);
        // Only a version older than or equal to the running one is deleted; any other order,
        // including one the comparison cannot decide, keeps the file.
        if (order != VersionOrder::less && order != VersionOrder::equal) continue;
        // Removes files (and links) only, inside the checked folder: a folder
        // of that name is never entered or removed.
        (void)dir->remove(path_to_utf8(it->path().filename()));
    }
}

}  // namespace zelk::updater
