// What the owners of an open file or a claim do alike on every system: they
// move, and they close or let go when they end. Closing and letting go
// themselves are the system's own (linux/, windows/).
#include "platform/os/os.hpp"

namespace zelk::os {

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

FileClaim::~FileClaim() { release(); }

FileClaim::FileClaim(FileClaim&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }

FileClaim& FileClaim::operator=(FileClaim&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = other.handle_;
        other.handle_ = kNone;
    }
    return *this;
}

}  // namespace zelk::os
