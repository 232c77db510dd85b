/*
 * Keeps one running process per user and name: the first process to take an exclusive flock on a
 * lock file in a private folder listens on a Unix socket beside it, and any later process that
 * finds the lock held connects to that socket and hands over its working folder and arguments. A
 * message is a fixed header followed by fields written as "length:bytes,", built by
 * encode_handover and parsed by decode_handover. Both sides check the peer's user id with
 * SO_PEERCRED and bound every wait with a poll deadline. The owner calls accept_pending to collect
 * the handovers that are waiting and answer each one with "ok\n". Destroying the InstanceSocket
 * removes the socket file and releases the lock.
 */
#include "platform/framework/instance_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

namespace zelk::fw {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A message must begin with this exact header, so a message in any other format fails to decode.
constexpr std::string_view kHeader = "zelkchat-handover 1\n";
constexpr std::string_view kAccepted = "ok\n";
// Messages longer than 1 MiB are dropped.
constexpr std::size_t kMaxMessage = 1 << 20;
// How long a peer may take to send its message.
constexpr auto kPeerTime = std::chrono::seconds(2);

std::string system_error(std::string_view what, int err) { return std::string(what) + ": " + std::strerror(err); }

// "hello" becomes "5:hello," and an empty field becomes "0:,".
void append_field(std::string& out, std::string_view field) {
    out += std::to_string(field.size());
    out += ':';
    out += field;
    out += ',';
}

bool same_user_peer(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // A failed or short SO_PEERCRED read counts as another user; the peer must have this process's
    // effective uid.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    return cred.uid == geteuid();
}

std::expected<sockaddr_un, std::string> socket_address(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // sun_path must also hold the terminating NUL, so a path exactly sizeof sun_path bytes long is
    // refused.
    if (text.size() >= sizeof addr.sun_path) return std::unexpected("the socket path is too long: " + text);
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return addr;
}

// Waits until `fd` is ready for `events`, at most until `deadline`.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // The time left is recomputed on each pass, so retries after EINTR or a timed-out poll
        // never run past the deadline; a remainder under 1 ms truncates to 0 and ends the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, int(left));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// Reads until the peer closes its side, the cap or the deadline.
std::optional<std::string> read_all(int fd, Clock::time_point deadline, std::size_t cap) {
    std::string data;
    char buf[4096];
    for (;;) {
        if (!wait_ready(fd, POLLIN, deadline)) return std::nullopt;
        const ssize_t n = read(fd, buf, sizeof buf);
        // End of stream marks the end of a message, which is why hand_over shuts down its write
        // side after sending.
        if (n == 0) return data;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::nullopt;
        }
        data.append(buf, std::size_t(n));
        // The cap is checked after appending, so exactly cap bytes pass and one more gives
        // nullopt.
        if (data.size() > cap) return std::nullopt;
    }
}

bool write_all(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        if (!wait_ready(fd, POLLOUT, deadline)) return false;
        // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE that would end the
        // process.
        const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        data.remove_prefix(std::size_t(n));
    }
    return true;
}

// The second process's side: connects (the first may not listen yet),
// checks who listens, sends, and waits for the acceptance.
std::expected<void, std::string> hand_over(const fs::path& socket_path, const Handover& handover,
                                           std::chrono::milliseconds patience) {
    auto addr = socket_address(socket_path);
    if (!addr) return std::unexpected(addr.error());
    const auto deadline = Clock::now() + patience;
    int fd = -1;
    // ENOENT (no socket file yet), ECONNREFUSED (nobody listening) and EAGAIN are retried every 50
    // ms until the patience runs out; that same deadline then bounds the write and the read.
    for (;;) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::unexpected(system_error("cannot create a socket", errno));
        if (connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) break;
        const int err = errno;
        close(fd);
        fd = -1;
        if ((err != ENOENT && err != ECONNREFUSED && err != EAGAIN) || Clock::now() > deadline)
            return std::unexpected(system_error("cannot reach the running instance", err));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Closes the connected socket on every return below.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    if (!same_user_peer(fd)) return std::unexpected(std::string("the running instance belongs to another user"));
    if (!write_all(fd, encode_handover(handover), deadline) || shutdown(fd, SHUT_WR) != 0)
        return std::unexpected(std::string("cannot send the command line to the running instance"));
    // The answer is read up to 64 bytes and must be exactly "ok\n".
    auto answer = read_all(fd, deadline, 64);
    if (!answer || *answer != kAccepted)
        return std::unexpected(std::string("the running instance did not take the command line"));
    return {};
}

}  // namespace

std::string encode_handover(const Handover& handover) {
    std::string out(kHeader);
    append_field(out, handover.cwd);
    for (const std::string& arg : handover.args) append_field(out, arg);
    return out;
}

std::optional<Handover> decode_handover(std::string_view message) {
    if (!message.starts_with(kHeader)) return std::nullopt;
    message.remove_prefix(kHeader.size());
    std::vector<std::string> fields;
    while (!message.empty()) {
        const auto colon = message.find(':');
        // The length has one to ten digits before the colon, and from_chars must use them all, so
        // "+5" or "5x" fails, and so does a value too large for size_t.
        if (colon == 0 || colon == std::string_view::npos || colon > 10) return std::nullopt;
        std::size_t len = 0;
        auto [end, ec] = std::from_chars(message.data(), message.data() + colon, len);
        if (ec != std::errc() || end != message.data() + colon) return std::nullopt;
        message.remove_prefix(colon + 1);
        // The field needs its len bytes plus a comma; for "3:abc," the rest is "abc," of size 4
        // and message[3] is ','.
        if (len >= message.size() || message[len] != ',') return std::nullopt;
        fields.emplace_back(message.substr(0, len));
        message.remove_prefix(len + 1);
    }
    if (fields.empty()) return std::nullopt;  // the working folder is always there
    Handover handover;
    handover.cwd = std::move(fields.front());
    handover.args.assign(std::make_move_iterator(fields.begin() + 1), std::make_move_iterator(fields.end()));
    return handover;
}

std::expected<void, std::string> check_private_folder(const fs::path& folder) {
    // lstat does not follow a symlink, so a link to a folder fails the S_ISDIR check; the folder
    // must be this user's and not writable by group or others.
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0)
        return std::unexpected(system_error("cannot look at " + folder.string(), errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(folder.string() + " is not a folder");
    if (st.st_uid != geteuid()) return std::unexpected(folder.string() + " belongs to another user");
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return std::unexpected(folder.string() + " is writable by other users");
    return {};
}

std::expected<InstanceSocket::Acquired, std::string> InstanceSocket::acquire(const fs::path& folder,
                                                                             std::string_view name,
                                                                             const Handover& handover,
                                                                             std::chrono::milliseconds patience) {
    if (auto ok = check_private_folder(folder); !ok) return std::unexpected(ok.error());
    const fs::path lock_path = folder / (std::string(name) + ".lock");
    const fs::path socket_path = folder / (std::string(name) + ".sock");
    if (auto addr = socket_address(socket_path); !addr) return std::unexpected(addr.error());

    // O_NOFOLLOW refuses a symlink at the lock path, and fstat then requires a regular file owned
    // by this user.
    const int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return std::unexpected(system_error("cannot open " + lock_path.string(), errno));
    struct stat st {};
    if (fstat(lock_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(lock_fd);
        return std::unexpected(lock_path.string() + " is not this user's file");
    }
    // EWOULDBLOCK means another process holds the lock, and this one hands over instead of
    // listening: the result carries no socket, with the flag true when the handover was taken, or
    // false with the error text.
    if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        close(lock_fd);
        if (err != EWOULDBLOCK) return std::unexpected(system_error("cannot lock " + lock_path.string(), err));
        if (auto sent = hand_over(socket_path, handover, patience); !sent)
            return Acquired{nullptr, false, sent.error()};
        return Acquired{nullptr, true, {}};
    }

    // The lock is ours for the life of the process; a socket left by a
    // process that ended is stale.
    if (unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
        const int err = errno;
        close(lock_fd);
        return std::unexpected(system_error("cannot remove " + socket_path.string(), err));
    }
    // The listening socket does not block, so accept_pending's accept4 returns EAGAIN when no
    // connection waits.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        const int err = errno;
        close(lock_fd);
        return std::unexpected(system_error("cannot create a socket", err));
    }
    // socket_address already succeeded for this path above.
    const sockaddr_un addr = *socket_address(socket_path);
    // chmod 0600 limits who can connect to this user; listen keeps up to 16 pending connections.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || chmod(socket_path.c_str(), 0600) != 0 ||
        listen(fd, 16) != 0) {
        const int err = errno;
        close(fd);
        close(lock_fd);
        return std::unexpected(system_error("cannot listen on " + socket_path.string(), err));
    }
    // The instance owns both descriptors and holds the lock for its lifetime.
    return Acquired{std::unique_ptr<InstanceSocket>(new InstanceSocket(lock_fd, fd, socket_path)), false, {}};
}

InstanceSocket::~InstanceSocket() {
    // The socket file is removed only by the instance that listened on it.
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        unlink(socket_path_.c_str());
    }
    if (lock_fd_ >= 0) close(lock_fd_);
}

std::vector<Handover> InstanceSocket::accept_pending() {
    std::vector<Handover> out;
    for (;;) {
        // Each accepted peer is read with a kPeerTime deadline, so a slow peer can hold the caller
        // up to two seconds; another user's connection or a malformed message is closed without an
        // answer, and its sender reports that the command line was not taken.
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            // Any error other than EINTR ends the loop too.
            break;  // EAGAIN: nothing more waits
        }
        if (same_user_peer(fd)) {
            const auto deadline = Clock::now() + kPeerTime;
            if (auto message = read_all(fd, deadline, kMaxMessage)) {
                if (auto handover = decode_handover(*message)) {
                    (void)write_all(fd, kAccepted, deadline);
                    out.push_back(std::move(*handover));
                }
            }
        }
        close(fd);
    }
    return out;
}

}  // namespace zelk::fw
