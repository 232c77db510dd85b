// Exclusive file creation and no-replace renames on Linux.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/os/os.hpp"

namespace zelk::os {

namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

}  // namespace

struct NewFileAccess {
    static NewFile make(int fd) { return NewFile(fd); }
};

NewFile::~NewFile() { (void)close(); }

NewFile::NewFile(NewFile&& other) noexcept : handle_(other.handle_) { other.handle_ = kClosed; }

NewFile& NewFile::operator=(NewFile&& other) noexcept {
    if (this != &other) {
        (void)close();
        handle_ = other.handle_;
        other.handle_ = kClosed;
    }
    return *this;
}

Status NewFile::write_all(std::span<const std::uint8_t> data) {
    if (!is_open()) return std::unexpected(errno_text(EBADF));
    while (!data.empty()) {
        const ssize_t n = ::write(int(handle_), data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno_text(errno));
        if (n == 0) return std::unexpected(std::string("the file accepted no bytes"));
        data = data.subspan(std::size_t(n));
    }
    return {};
}

Status NewFile::close() {
    if (!is_open()) return {};
    const int rc = ::close(int(handle_));
    handle_ = kClosed;
    if (rc != 0) return std::unexpected(errno_text(errno));
    return {};
}

std::FILE* open_file(const fs::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

std::expected<NewFile, FileError> create_new_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(FileError{errno == EEXIST, errno_text(errno)});
    return NewFileAccess::make(fd);
}

std::expected<void, FileError> rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
        // The file system cannot rename that way: a hard link fails on an
        // existing target just the same.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return {};
        }
        err = errno;
    }
    return std::unexpected(FileError{err == EEXIST, errno_text(err)});
}

}  // namespace zelk::os
