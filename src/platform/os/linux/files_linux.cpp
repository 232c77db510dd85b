// Durable file writes on Linux.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/errno_text.hpp"
#include "platform/os/os.hpp"

namespace fs = std::filesystem;

namespace zelk::os {

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports a late write error.
    int close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

}  // namespace

Status write_file_synced(const fs::path& path, std::string_view data) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(errno_text(errno));
    while (!data.empty()) {
        const ssize_t n = ::write(fd.get(), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text(errno));
        }
        data.remove_prefix(std::size_t(n));
    }
    if (::fsync(fd.get()) != 0) return std::unexpected(errno_text(errno));
    if (fd.close() != 0) return std::unexpected(errno_text(errno));
    return {};
}

Status replace_file(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno_text(errno));
    // Make the new folder entry itself durable; a failure here no longer
    // changes the outcome, as the move has happened.
    fs::path folder = to.parent_path();
    if (folder.empty()) folder = ".";
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return {};
}

}  // namespace zelk::os
