// Tray flashing for new messages. Requests and stops run on the main thread;
// each request starts one blink thread. They share only the generation
// counter: a blink thread goes on only while the counter holds the value its
// own request produced.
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

struct TrayBlinkState {
    fw::Image normal_icon;
    fw::Image blank_icon{{0, 0, 0, 0}, 1, 1};
    std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::chrono::nanoseconds interval = kBlinkInterval;  // tests shorten it
    // Blink threads that have not yet ended; each lowers it as its very last
    // use of the application, so whoever sees 0 may let the application go.
    std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
};

// Everything a blink thread needs, handed over when it starts.
struct BlinkThreadData {
    fw::App* app = nullptr;
    fw::Image normal_icon;
    fw::Image blank_icon;
    std::shared_ptr<std::atomic<std::uint64_t>> generation;
    std::uint64_t my_generation = 0;
    std::chrono::nanoseconds interval = kBlinkInterval;
    std::shared_ptr<std::atomic<int>> running;  // may be empty
};

// The synchronous command. Main thread.
fw::Status flash_tray_for_message(fw::App& app);
// Ends any blinking and restores the icon and tooltip. Main thread; never fails.
void stop_tray_blink(fw::App& app);
// The body of a blink thread.
void tray_blink_loop(BlinkThreadData data);

}  // namespace zelk::host
