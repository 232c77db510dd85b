// The updater's shared flags, registered at start-up and reached by type.
#pragma once

#include <atomic>
#include <memory>

namespace zelk::updater {

struct UpdateState {
    std::shared_ptr<std::atomic<bool>> cancel_requested = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> download_running = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace zelk::updater
