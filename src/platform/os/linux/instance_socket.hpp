// The single-instance guard's fallback for sessions without a session bus:
// the first process holds a lock file and listens on a Unix socket beside it,
// in the user's runtime folder; a later process finds the lock taken, hands
// its command line and working folder over through the socket and ends.
//
// Only the same user takes part: the folder must belong to the user and be
// closed to others, the lock file must belong to the user, and each side
// checks the other's credentials on the socket. POSIX; no toolkit.
// Threads: `acquire` on any thread; the first process's hand-overs are read
// on a thread of the guard's own (`serve`).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/os/linux/unique_fd.hpp"
#include "common/result.hpp"

namespace zelk::os {

struct Handover {
    std::vector<std::string> args;
    std::string cwd;
    bool operator==(const Handover&) const = default;
};

// The hand-over's wire form: a header line, then the working folder and each
// argument as a length-prefixed field ("<decimal length>:<bytes>,").
std::string encode_handover(const Handover& handover);
std::optional<Handover> decode_handover(std::string_view message);

// Succeeds for a real folder (not a link) that belongs to this user and that
// neither the group nor others may write to.
Status check_private_folder(const std::filesystem::path& folder);

class InstanceSocket {
public:
    struct Acquired {
        std::unique_ptr<InstanceSocket> primary;  // set when this process is the first
        bool handed_over = false;                 // set when a running one took the hand-over
        // Set when another process holds the guard but did not take the
        // hand-over: this process must not run a second instance either.
        std::string handover_error;
    };

    // Takes the guard named `name` in `folder`, or hands `handover` to the
    // process that holds it. Fails when the folder is unsafe or the lock
    // cannot be taken or looked at. `patience` bounds the wait for the holder
    // to listen and to answer.
    static Result<Acquired> acquire(const std::filesystem::path& folder, std::string_view name,
                                                        const Handover& handover,
                                                        std::chrono::milliseconds patience = std::chrono::seconds(10));

    // Stops serving (waiting for the serving thread) and removes the socket.
    ~InstanceSocket();
    InstanceSocket(const InstanceSocket&) = delete;
    InstanceSocket& operator=(const InstanceSocket&) = delete;

    // Starts serving the socket on a thread of its own, at most once. Many
    // peers are read side by side, each given a short time to send its whole
    // message; a complete, well-formed hand-over from a process of this user
    // is answered and handed to `on_handover`, on the serving thread.
    // Anything else is dropped, and no peer holds up another.
    void serve(std::function<void(Handover)> on_handover);

private:
    InstanceSocket(UniqueFd lock, UniqueFd listener, UniqueFd wake_read, UniqueFd wake_write,
                   std::filesystem::path socket_path)
        : lock_(std::move(lock)),
          listener_(std::move(listener)),
          wake_read_(std::move(wake_read)),
          wake_write_(std::move(wake_write)),
          socket_path_(std::move(socket_path)) {}
    void run(const std::function<void(Handover)>& on_handover);

    UniqueFd lock_;
    UniqueFd listener_;
    UniqueFd wake_read_;  // readable once the guard is to stop serving
    UniqueFd wake_write_;
    std::filesystem::path socket_path_;
    std::thread server_;
};

}  // namespace zelk::os
