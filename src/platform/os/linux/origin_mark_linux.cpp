// A downloaded file's mark of origin on Linux: the extended attribute the
// desktop's browsers and file managers use.
#include <sys/xattr.h>

#include <cerrno>

#include "common/errno_text.hpp"
#include "platform/os/os.hpp"

namespace zelk::os {

Status mark_downloaded_from(const std::filesystem::path& file, std::string_view url) {
    const std::string origin = origin_for_mark(url);
    if (::setxattr(file.c_str(), "user.xdg.origin.url", origin.data(), origin.size(), 0) == 0) return {};
    const int error = errno;
    // A file system without user attributes keeps no mark.
    if (error == ENOTSUP) return {};
    return std::unexpected(errno_text(error));
}

}  // namespace zelk::os
