// A fresh folder under the system's temporary folder for one test (mkdtemp:
// the user's own, 0700), removed with everything in it at the end; and the
// same folder as the temporary and cache folder of the test's process.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/env_override.hpp"

namespace zelk::test {

class TempDir {
public:
    explicit TempDir(std::string_view prefix = "zelk-test") {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder from " + pattern);
        path = pattern;
    }
    ~TempDir() {
        // A test may have taken the owner's rights away to provoke a failure.
        std::error_code ec;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::filesystem::path path;
};

// A throwaway folder that TMPDIR and XDG_CACHE_HOME point at for the life of
// a test, so the update folder lies inside it.
class TempDirScope {
public:
    const std::filesystem::path& root() const { return dir_.path; }
    std::filesystem::path update_dir() const { return dir_.path / "ZelkChatUpdate"; }

private:
    TempDir dir_{"zelk-updater"};
    EnvOverride tmpdir_{"TMPDIR", dir_.path};
    EnvOverride cache_{"XDG_CACHE_HOME", dir_.path};
};

}  // namespace zelk::test
