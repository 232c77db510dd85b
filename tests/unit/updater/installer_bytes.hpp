// A throwaway folder that TMPDIR and XDG_CACHE_HOME point at for the life of
// a test, so the update folder lies inside it.
#pragma once

#include <filesystem>
#include <string>

#include "support/env_override.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zelk::test {

class TempDirScope {
public:
    const std::filesystem::path& root() const { return dir_.path; }
    std::filesystem::path update_dir() const { return dir_.path / "ZelkChatUpdate"; }

private:
    TempDir dir_{"zelk-updater"};
    EnvOverride tmpdir_{"TMPDIR", dir_.path};
    EnvOverride cache_{"XDG_CACHE_HOME", dir_.path};
};

// "MZ" followed by filler up to `size` bytes.
inline std::string installer_bytes(std::size_t size, char fill = 'x') {
    std::string s(size, fill);
    if (size > 0) s[0] = 'M';
    if (size > 1) s[1] = 'Z';
    return s;
}

}  // namespace zelk::test
