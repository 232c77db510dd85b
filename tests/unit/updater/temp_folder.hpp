// A throwaway folder that TMPDIR points at for the life of a test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace zelk::test {

class TempDirScope {
public:
    TempDirScope() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zelk-updater-XXXXXX").string();
        root_ = mkdtemp(pattern.data());
        const char* old = std::getenv("TMPDIR");
        if (old) old_ = old;
        had_old_ = old != nullptr;
        setenv("TMPDIR", root_.c_str(), 1);
    }
    ~TempDirScope() {
        if (had_old_) setenv("TMPDIR", old_.c_str(), 1);
        else unsetenv("TMPDIR");
        std::error_code ec;
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path update_dir() const { return root_ / "ZelkChatUpdate"; }

private:
    std::filesystem::path root_;
    std::string old_;
    bool had_old_ = false;
};

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// "MZ" followed by filler up to `size` bytes.
inline std::string installer_bytes(std::size_t size, char fill = 'x') {
    std::string s(size, fill);
    if (size > 0) s[0] = 'M';
    if (size > 1) s[1] = 'Z';
    return s;
}

}  // namespace zelk::test
