// Desktop integration on Windows: links open through
// `rundll32 url.dll,FileProtocolHandler`, files are shown selected through
// `explorer /select,`; both start with the default creation flags and are
// never waited for.
#include "common/path_text.hpp"
#include "platform/os/os.hpp"
#include "platform/os/windows/forms.hpp"

namespace zelk::os {

Status open_url(const std::string& url) {
    return start_detached(std::string(windows::kLinkProgram), windows::open_url_args(url));
}

Status reveal_in_file_manager(const fs::path& file) {
    return start_detached(std::string(windows::kRevealProgram), {windows::reveal_argument(path_to_utf8(file))});
}

}  // namespace zelk::os
