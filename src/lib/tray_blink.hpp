// Tray flashing for new messages. Requests and stops run on the main thread;
// one blink thread at most does the blinking, however often it is asked.
// Requests and stops share the generation counter: blinking goes on only
// while the counter holds the value the latest request produced.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/framework/framework.hpp"

namespace zelk::host {

inline constexpr std::string_view kBlinkTooltip = "ZelkChat - 有新消息";
inline constexpr std::string_view kBlinkEvent = "zelkchat-tray-blink";
inline constexpr std::chrono::nanoseconds kBlinkInterval = std::chrono::milliseconds(520);

// What requests hand to the blink thread.
struct BlinkRequests {
    std::atomic<std::uint64_t> latest{0};  // the generation of the latest request that blinks
    std::atomic<bool> thread_running{false};
    // Blink threads that have not yet ended; each lowers it as its very last
    // step, so whoever sees 0 after a stop may let the application go.
    std::atomic<int> threads{0};
};

struct TrayBlinkState {
    fw::Image normal_icon;
    fw::Image blank_icon{{0, 0, 0, 0}, 1, 1};
    std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::chrono::nanoseconds interval = kBlinkInterval;  // tests shorten it
    std::shared_ptr<BlinkRequests> requests = std::make_shared<BlinkRequests>();
};

// Everything the blink thread needs, handed over when it starts.
struct BlinkThreadData {
    fw::App* app = nullptr;
    fw::Image normal_icon;
    fw::Image blank_icon;
    std::shared_ptr<std::atomic<std::uint64_t>> generation;
    std::shared_ptr<BlinkRequests> requests;
    std::chrono::nanoseconds interval = kBlinkInterval;
};

// The synchronous command. Main thread.
zelk::Status flash_tray_for_message(fw::App& app);
// Ends any blinking and restores the icon and tooltip. Main thread; never fails.
void stop_tray_blink(fw::App& app);
// The body of the blink thread: serves requests until none is pending.
void tray_blink_loop(BlinkThreadData data);

}  // namespace zelk::host
