// A throwaway folder that TMPDIR and XDG_CACHE_HOME point at for the life of
// a test, so the update folder lies inside it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace zelk::test {

// Points TMPDIR and XDG_CACHE_HOME at a new folder made under the system temp folder, and puts
// both back when destroyed. The temp folder path is read before either variable is changed, so the
// new folder sits under the temp folder that applied before. A variable that was unset beforehand
// is unset again rather than set to an empty value.
class TempDirScope {
public:
    TempDirScope() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zelk-updater-XXXXXX").string();
        // mkdtemp fills in the trailing X's inside the buffer itself, which is why the pattern is
        // a mutable string passed by data().
        root_ = mkdtemp(pattern.data());
        for (auto& v : saved_) {
            const char* old = std::getenv(v.name);
            v.had = old != nullptr;
            if (old) v.value = old;
            setenv(v.name, root_.c_str(), 1);
        }
    }
    ~TempDirScope() {
        for (const auto& v : saved_) {
            if (v.had) setenv(v.name, v.value.c_str(), 1);
            else unsetenv(v.name);
        }
        std::error_code ec;
        // Giving the owner full rights first lets remove_all go into a folder that a test made
        // read-only or unreadable. Errors go to ec, so the destructor does not throw.
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path update_dir() const { return root_ / "ZelkChatUpdate"; }

private:
    struct Saved {
        const char* name;
        std::string value;
        bool had = false;
    };
    std::filesystem::path root_;
    // The names point at string literals, so they outlive the object. The constructor and
    // destructor walk this array in the same order.
    Saved saved_[2] = {{"TMPDIR", {}}, {"XDG_CACHE_HOME", {}}};
};

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    // trunc replaces any earlier content rather than appending to it.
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
    // A size below 2 gets only part of the marker: size 1 gives "M" and size 0 gives "".
    if (size > 0) s[0] = 'M';
    if (size > 1) s[1] = 'Z';
    return s;
}

}  // namespace zelk::test
