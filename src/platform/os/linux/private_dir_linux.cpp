// Private folders on Linux: the folder is checked through its open
// descriptor, and every file operation goes through that descriptor with
// O_NOFOLLOW, so neither a swapped folder nor a planted link is ever used.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/errno_text.hpp"
#include "platform/os/os.hpp"
#include "platform/os/linux/new_file_access.hpp"

namespace fs = std::filesystem;

namespace zelk::os {

namespace {

// Wraps a path in double quotes for the error texts below, e.g. /tmp/a becomes "/tmp/a".
std::string in_quotes(const fs::path& p) { return "\"" + p.string() + "\""; }

// A name must be one component: empty, "." and ".." are refused because openat would reach the
// held folder itself or its parent, and a "/" would let the name lead out of the folder.
bool is_plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The refused name is quoted whole in the error text.
std::unexpected<std::string> bad_name(const std::string& name) {
    return std::unexpected("not a plain file name: " + in_quotes(name));
}

// Makes each missing folder on the way, the new ones for the user only.
Status make_folders(const fs::path& path) {
    // Rebuilt one component at a time: "/home/u/cache" gives "/", "/home", "/home/u", then
    // "/home/u/cache", and each is made in turn.
    fs::path prefix;
    for (const auto& part : path) {
        prefix /= part;
        // The root itself is never made, and an empty part (from a trailing "/") adds nothing new,
        // so both are skipped.
        if (part == prefix.root_path() || part.empty()) continue;
        // EEXIST is accepted, so an existing folder keeps its own mode and owner, and whatever
        // else already stands under a name is left for open() to check.
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(in_quotes(prefix) + ": " + errno_text(errno));
    }
    return {};
}

// The descriptor is given up in every case: on success the FILE* owns it, on failure it is closed
// here.
Result<FilePtr> as_file(int fd, const char* mode) {
    std::FILE* f = ::fdopen(fd, mode);
    if (!f) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(errno_text(err));
    }
    return FilePtr(f);
}

}  // namespace

Result<PrivateDir> PrivateDir::open(const fs::path& path, bool create) {
    if (!path.is_absolute()) return std::unexpected("not an absolute path: " + in_quotes(path));
    if (create) {
        if (auto made = make_folders(path); !made) return std::unexpected(made.error());
    }
    // O_NOFOLLOW refuses a link only in the last component; links earlier in the path are
    // followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        // A link in the last place gives ELOOP and a non-folder gives ENOTDIR; both get the same
        // text.
        if (err == ELOOP || err == ENOTDIR) return std::unexpected(in_quotes(path) + " is not a folder (or is a link)");
        return std::unexpected(in_quotes(path) + ": " + errno_text(err));
    }
    // Built before the checks so that every early return below closes the descriptor through the
    // destructor.
    PrivateDir dir(fd, path);
    struct stat st {};
    // All checks use the open descriptor, not the name, so they describe the very folder later
    // operations use.
    if (::fstat(fd, &st) != 0) return std::unexpected(in_quotes(path) + ": " + errno_text(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(in_quotes(path) + " is not a folder");
    // The owner must be the effective user; read and search rights for others are allowed, only
    // group and other write bits fail.
    if (st.st_uid != ::geteuid()) return std::unexpected(in_quotes(path) + " belongs to another user");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::unexpected(in_quotes(path) + " can be changed by other users");
    return dir;
}

PrivateDir::PrivateDir(PrivateDir&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
    // The source is left holding -1, so its destructor closes nothing.
    other.handle_ = -1;
}

PrivateDir& PrivateDir::operator=(PrivateDir&& other) noexcept {
    if (this != &other) {
        // The descriptor this object held is closed before it takes over the other's.
        if (handle_ >= 0) ::close(int(handle_));
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        other.handle_ = -1;
    }
    return *this;
}

PrivateDir::~PrivateDir() {
    if (handle_ >= 0) ::close(int(handle_));
}

Result<fs::path> PrivateDir::canonical() const {
    std::error_code ec;
    // Resolved by name, which may by now lead somewhere else; the device and inode check below
    // catches that.
    fs::path resolved = fs::canonical(path_, ec);
    if (ec) return std::unexpected(ec.message());
    // The name must still lead to the folder that was checked.
    struct stat held {
    }, named{};
    if (::fstat(int(handle_), &held) != 0 || ::stat(resolved.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino)
        return std::unexpected(in_quotes(path_) + " no longer names the folder that was checked");
    return resolved;
}

Result<NewFile> PrivateDir::create_new(const std::string& name) const {
    if (!is_plain_name(name)) return bad_name(name);
    // O_CREAT with O_EXCL fails with EEXIST on any existing entry, a dangling link included; 0600
    // is further narrowed by the umask.
    const int fd = ::openat(int(handle_), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno_text(errno));
    return NewFileAccess::make(fd);
}

Result<FilePtr> PrivateDir::open_read(const std::string& name) const {
    if (!is_plain_name(name)) return bad_name(name);
    // Non-blocking, so that a FIFO planted under the name cannot stall the open.
    const int fd = ::openat(int(handle_), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text(errno));
    struct stat st {};
    // Checked on the opened descriptor, so the type is that of the file actually opened, not of
    // whatever the name leads to later.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(in_quotes(name) + " is not a regular file");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return as_file(fd, "rb");
}

Status PrivateDir::remove(const std::string& name) const {
    if (!is_plain_name(name)) return bad_name(name);
    // With flags 0, unlinkat refuses a folder and removes a link itself.
    if (::unlinkat(int(handle_), name.c_str(), 0) != 0) return std::unexpected(errno_text(errno));
    return {};
}

Status PrivateDir::rename(const std::string& from, const std::string& to) const {
    if (!is_plain_name(from)) return bad_name(from);
    if (!is_plain_name(to)) return bad_name(to);
    // Both names are resolved against the same held descriptor; an existing `to` is replaced in
    // one step.
    if (::renameat(int(handle_), from.c_str(), int(handle_), to.c_str()) != 0)
        return std::unexpected(errno_text(errno));
    return {};
}

}  // namespace zelk::os
