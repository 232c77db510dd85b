// Known folders on Linux, after the XDG base-directory and user-dirs rules.
// The environment is read on every call.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/os/os.hpp"

namespace fs = std::filesystem;

namespace zelk::os {

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

Result<fs::path> home_dir() {
    std::string home = env("HOME");
    if (home.empty()) {
        if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home = pw->pw_dir;
    }
    if (home.empty() || home.front() != '/') return std::unexpected(std::string("the home folder is unknown"));
    return fs::path(home);
}

// An XDG variable holding an absolute path, else HOME joined with `fallback`.
Result<fs::path> xdg_dir(const char* variable, const char* fallback) {
    std::string value = env(variable);
    if (!value.empty() && value.front() == '/') return fs::path(value);
    auto home = home_dir();
    if (!home) return std::unexpected(home.error());
    return *home / fallback;
}

}  // namespace

Result<fs::path> roaming_app_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

Result<fs::path> downloads_dir() {
    auto home = home_dir();
    if (!home) return std::unexpected(home.error());
    auto config = xdg_dir("XDG_CONFIG_HOME", ".config");
    if (config) {
        // Lines of the form XDG_DOWNLOAD_DIR="$HOME/Downloads" or an absolute path.
        std::ifstream in(*config / "user-dirs.dirs");
        std::string line;
        while (std::getline(in, line)) {
            constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
            if (!line.starts_with(key) || line.size() < key.size() + 1 || line.back() != '"') continue;
            std::string value = line.substr(key.size(), line.size() - key.size() - 1);
            if (value.starts_with("$HOME/")) return *home / value.substr(6);
            if (value == "$HOME") break;  // user-dirs: a folder equal to HOME means "not set"
            if (!value.empty() && value.front() == '/') return fs::path(value);
        }
    }
    return *home / "Downloads";
}

Result<fs::path> update_base_dir() { return xdg_dir("XDG_CACHE_HOME", ".cache"); }

fs::path temp_dir() {
    std::string tmp = env("TMPDIR");
    if (!tmp.empty() && tmp.front() == '/') return fs::path(tmp);
    return fs::path("/tmp");
}

}  // namespace zelk::os
