// The updater's shared flags, registered at start-up and reached by type.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace zelk::updater {

// The installer the last successful download returned, with the digest it
// was checked against (empty when the download had none). The hand-over
// checks that digest again right before it starts the file.
struct CheckedInstaller {
    std::string path;    // canonical
    std::string sha256;  // 64 lower-case hex digits, or empty
    // The address it came from was named by metadata fetched over plain http.
    bool named_over_plain_http = false;
};

struct UpdateState {
    std::shared_ptr<std::atomic<bool>> cancel_requested = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> download_running = std::make_shared<std::atomic<bool>>(false);
    // Written by the download worker, read by the hand-over on the main thread.
    std::shared_ptr<std::atomic<std::shared_ptr<const CheckedInstaller>>> last_installer =
        std::make_shared<std::atomic<std::shared_ptr<const CheckedInstaller>>>();
    // Every installer address that metadata fetched over plain http named
    // during this run (replaced whole on each addition). Written by the
    // update check, read by the installer download.
    std::shared_ptr<std::atomic<std::shared_ptr<const std::vector<std::string>>>> plain_http_installer_urls =
        std::make_shared<std::atomic<std::shared_ptr<const std::vector<std::string>>>>();
};

}  // namespace zelk::updater
