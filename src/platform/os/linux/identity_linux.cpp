// The machine identifier source on Linux: the systemd machine id, else the
// D-Bus one.
#include <fstream>
#include <iterator>

#include "platform/os/linux/device_linux.hpp"

namespace fs = std::filesystem;

namespace zelk::os {

namespace posix {

std::span<const fs::path> machine_identifier_files() {
    static const fs::path files[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
    return files;
}

Result<std::string> read_machine_identifier_from(std::span<const fs::path> files) {
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        if (!in) continue;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) continue;
        // Empty, or systemd's mark for an id still to be set up at boot.
        const std::size_t begin = text.find_first_not_of(" \t\r\n");
        if (begin == std::string::npos) continue;
        const std::size_t end = text.find_last_not_of(" \t\r\n");
        if (std::string_view(text).substr(begin, end + 1 - begin) == "uninitialized") continue;
        return text;
    }
    return std::unexpected(std::string("no machine identifier is available"));
}

}  // namespace posix

Result<std::string> read_machine_identifier() {
    return posix::read_machine_identifier_from(posix::machine_identifier_files());
}

}  // namespace zelk::os
