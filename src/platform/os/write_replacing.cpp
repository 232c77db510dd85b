// A file's whole text replaced through a temporary file beside it, the same
// on every system: the two steps it is made of are the system's own.
#include <system_error>

#include "platform/os/os.hpp"

namespace zelk::os {

Status write_file_replacing(const std::filesystem::path& path, const std::filesystem::path& temp,
                            std::string_view data) {
    Status done = write_file_synced(temp, data);
    if (done) done = replace_file(temp, path);
    if (!done) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
    }
    return done;
}

}  // namespace zelk::os
