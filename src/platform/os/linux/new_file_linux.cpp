// Exclusive file creation, claimed files and no-replace renames on Linux.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/errno_text.hpp"
#include "platform/os/os.hpp"
#include "platform/os/linux/new_file_access.hpp"

namespace fs = std::filesystem;

namespace zelk::os {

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

void FileClaim::release() {
    if (!held()) return;
    ::close(int(handle_));  // the lock goes with the last descriptor of the open file
    handle_ = kNone;
}

namespace {

// Takes the exclusive lock on `fd`, then checks that `path` still leads to
// this very file: its writer may have moved it away (or deleted it) just
// before it let go of the lock. A file with a second name is never taken.
bool lock_as_only_writer(int fd, const fs::path& path) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino || !S_ISREG(held.st_mode) || held.st_nlink != 1) {
        ::flock(fd, LOCK_UN);
        return false;
    }
    return true;
}

}  // namespace

std::expected<ClaimedFile, FileError> claim_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) {
        // O_NONBLOCK: a FIFO planted under the name must not hang the open.
        fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return std::unexpected(FileError{true, errno_text(errno)});  // gone meanwhile, or not ours to take
    }
    if (fd < 0) return std::unexpected(FileError{false, errno_text(errno)});
    if (!lock_as_only_writer(fd, path) || ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return std::unexpected(FileError{true, errno_text(EBUSY)});
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const int lock = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lock < 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(FileError{false, errno_text(err)});
    }
    ClaimedFile out;
    out.claim = NewFileAccess::claim(lock);
    out.file = NewFileAccess::make(fd);
    return out;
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
