// The single-instance guard's fallback for sessions without a session bus:
// the first process holds a lock file and listens on a Unix socket beside it,
// in the user's runtime folder; a later process finds the lock taken, hands
// its command line and working folder over through the socket and ends.
//
// Only the same user takes part: the folder must belong to the user and be
// closed to others, the lock file must belong to the user, and each side
// checks the other's credentials on the socket. Toolkit-free (POSIX).
// Threads: one object is used by one thread at a time.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::fw {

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
std::expected<void, std::string> check_private_folder(const std::filesystem::path& folder);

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
    static std::expected<Acquired, std::string> acquire(const std::filesystem::path& folder, std::string_view name,
                                                        const Handover& handover,
                                                        std::chrono::milliseconds patience = std::chrono::seconds(10));

    ~InstanceSocket();
    InstanceSocket(const InstanceSocket&) = delete;
    InstanceSocket& operator=(const InstanceSocket&) = delete;

    // The listening socket; readable when a hand-over waits.
    int fd() const { return listen_fd_; }
    // Takes every waiting connection and returns the hand-overs of this
    // user's processes; anything else is dropped. Never blocks for long: a
    // peer gets a short time to send its message.
    std::vector<Handover> accept_pending();

private:
    InstanceSocket(int lock_fd, int listen_fd, std::filesystem::path socket_path)
        : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

    int lock_fd_ = -1;
    int listen_fd_ = -1;
    std::filesystem::path socket_path_;
};

}  // namespace zelk::fw
