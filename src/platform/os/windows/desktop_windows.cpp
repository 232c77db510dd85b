// Desktop integration on Windows: links open through
// `rundll32 url.dll,FileProtocolHandler`, files are shown selected through
// `explorer /select,`; both start with the default creation flags and are
// never waited for. Each gets its command line in the form that program
// reads (forms.hpp).
#include "common/path_text.hpp"
#include "platform/os/os.hpp"
#include "platform/os/windows/forms.hpp"
#include "platform/os/windows/win_util.hpp"

namespace fs = std::filesystem;

namespace zelk::os {

Status open_url(const std::string& url) {
    auto launch = win::plan_launch_line(std::string(win::kLinkProgram), win::open_url_command_line(url), {});
    if (!launch) return std::unexpected(launch.error());
    return win::start_planned(*launch);
}

Status reveal_in_file_manager(const fs::path& file) {
    const auto line = win::reveal_command_line(path_to_utf8(file));
    if (!line) return std::unexpected(win::error_text(ERROR_INVALID_NAME));
    auto launch = win::plan_launch_line(std::string(win::kRevealProgram), *line, {});
    if (!launch) return std::unexpected(launch.error());
    return win::start_planned(*launch);
}

}  // namespace zelk::os
