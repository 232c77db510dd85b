// Revealing a saved download in the file manager.
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "downloads/download.hpp"
#include "downloads/file_names.hpp"
#include "platform/os/os.hpp"

namespace fs = std::filesystem;

namespace zelk::downloads {

namespace {
// The one message for every path that fails a check below, whether it is not a plain entry, lies
// in another folder or no longer exists.
constexpr std::string_view kNotInDownloads = "文件已不在下载文件夹里";
}

// Reveals nothing until every check passes. The folder must resolve, the path must end in a real
// name, and the path's canonical parent must equal the canonical Downloads folder. A path through
// a link, or one with "..", that still lands directly in the folder passes; a file in a subfolder
// fails.
Status desktop_reveal_download(const std::string& path, const std::function<Result<fs::path>()>& downloads_folder,
                               const std::function<Status(const fs::path&)>& reveal) {
    auto folder = downloads_folder();
    if (!folder || folder->empty()) return std::unexpected(std::string("找不到系统的下载文件夹"));

    const fs::path file = path_from_utf8(path);
    // The path must name an entry of its folder, not the folder itself.
    const fs::path last = file.filename();
    if (last.empty() || last == "." || last == "..") return std::unexpected(std::string(kNotInDownloads));
    auto parent = os::canonical_path(file.parent_path());
    auto downloads = os::canonical_path(*folder);
    // A bare name such as "a.txt" has an empty parent and is refused, so it is never resolved
    // against the working folder.
    if (file.parent_path().empty() || !parent || !downloads || *parent != *downloads)
        return std::unexpected(std::string(kNotInDownloads));
    if (!path_taken(file)) return std::unexpected(std::string(kNotInDownloads));

    if (auto shown = reveal(file); !shown) return std::unexpected(shown.error());
    return {};
}

Status desktop_reveal_download(const std::string& path) {
    return desktop_reveal_download(
        path, [] { return os::downloads_dir(); },
        [](const fs::path& file) { return os::reveal_in_file_manager(file); });
}

}  // namespace zelk::downloads
