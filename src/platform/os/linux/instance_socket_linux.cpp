/*
 * Keeps one process per user and guard name, and lets a later one pass its command line to the
 * first over a Unix socket. `acquire` checks the folder, then takes a non-blocking exclusive lock
 * on the lock file: the winner removes any old socket, binds and listens, and keeps the lock,
 * listener and a wake pipe in an `InstanceSocket`; a loser connects through `hand_over` and sends
 * an `encode_handover` message. `serve` starts `run` on its own thread, which polls the wake pipe,
 * the listener and up to `kMaxPeers` peers. `run` decodes each finished message, answers
 * `kAccepted` and passes it on. The destructor writes to the wake pipe and joins that thread
 * before it removes the socket.
 */
#include "platform/os/linux/instance_socket.hpp"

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
#include "common/result.hpp"

namespace zelk::os {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// `decode_handover` rejects any message that does not start with this exact line.
constexpr std::string_view kHeader = "zelkchat-handover 1\n";
constexpr std::string_view kAccepted = "ok\n";
// 1 MiB; a peer that sends more is dropped before its message is decoded.
constexpr std::size_t kMaxMessage = 1 << 20;
// How long a peer may take to send its message.
constexpr auto kPeerTime = std::chrono::seconds(2);
// Peers read at the same time; more wait in the listen queue meanwhile.
constexpr std::size_t kMaxPeers = 32;

std::string system_error(std::string_view what, int err) { return std::string(what) + ": " + std::strerror(err); }

// A field "ab" becomes "2:ab,", and an empty field becomes "0:,", so fields may hold any bytes,
// colons and commas among them.
void append_field(std::string& out, std::string_view field) {
    out += std::to_string(field.size());
    out += ':';
    out += field;
    out += ',';
}

// SO_PEERCRED gives the credentials the peer had when the connection was made; a failed or short
// query counts as another user.
bool same_user_peer(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
    return cred.uid == geteuid();
}

Result<sockaddr_un> socket_address(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // sun_path must also hold the terminating null, so a path as long as the array is refused
    // rather than cut short.
    if (text.size() >= sizeof addr.sun_path) return std::unexpected("the socket path is too long: " + text);
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return addr;
}

// Waits until `fd` is ready for `events`, at most until `deadline`.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Whole milliseconds, cut down, so less than 1 ms left counts as none and the wait ends.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, int(left));
        if (n > 0) return true;
        // After EINTR the loop works out the time left again rather than starting a full wait.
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
        // End of file means the peer shut down its write side, so what has come so far is the
        // whole message, even when empty.
        if (n == 0) return data;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::nullopt;
        }
        data.append(buf, std::size_t(n));
        // The cap is checked after each append, so the data is refused once it grows past `cap`.
        if (data.size() > cap) return std::nullopt;
    }
}

bool write_all(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        if (!wait_ready(fd, POLLOUT, deadline)) return false;
        // MSG_NOSIGNAL makes a closed peer give an error instead of SIGPIPE, which would end the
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
Status hand_over(const fs::path& socket_path, const Handover& handover,
                                           std::chrono::milliseconds patience) {
    auto addr = socket_address(socket_path);
    if (!addr) return std::unexpected(addr.error());
    const auto deadline = Clock::now() + patience;
    UniqueFd sock;
    for (;;) {
        sock = UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!sock) return std::unexpected(system_error("cannot create a socket", errno));
        if (connect(sock.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) break;
        const int err = errno;
        sock.reset();
        // ENOENT (no socket bound yet), ECONNREFUSED (no listener yet) and EAGAIN (full listen
        // queue) are retried every 50 ms until the deadline; any other error ends the attempt.
        if ((err != ENOENT && err != ECONNREFUSED && err != EAGAIN) || Clock::now() > deadline)
            return std::unexpected(system_error("cannot reach the running instance", err));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const int fd = sock.get();
    // The listener's owner is checked before the command line is sent, so it never reaches another
    // user's process.
    if (!same_user_peer(fd)) return std::unexpected(std::string("the running instance belongs to another user"));
    // Shutting the write side gives the server its end of file, which is how `run` knows the
    // message is complete.
    if (!write_all(fd, encode_handover(handover), deadline) || shutdown(fd, SHUT_WR) != 0)
        return std::unexpected(std::string("cannot send the command line to the running instance"));
    auto answer = read_all(fd, deadline, 64);
    // Only the exact bytes "ok\n" count; an answer longer than 64 bytes or cut short by the
    // deadline fails.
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

// For example, the header followed by "4:/tmp,2:-x," decodes to cwd "/tmp" and args {"-x"}.
std::optional<Handover> decode_handover(std::string_view message) {
    if (!message.starts_with(kHeader)) return std::nullopt;
    message.remove_prefix(kHeader.size());
    std::vector<std::string> fields;
    while (!message.empty()) {
        const auto colon = message.find(':');
        // At most 10 digits of length, and at least one.
        if (colon == 0 || colon == std::string_view::npos || colon > 10) return std::nullopt;
        std::size_t len = 0;
        auto [end, ec] = std::from_chars(message.data(), message.data() + colon, len);
        // `from_chars` must use every byte before the colon, so "1a:" or "-1:" fails.
        if (ec != std::errc() || end != message.data() + colon) return std::nullopt;
        message.remove_prefix(colon + 1);
        // The field and its closing comma must both be present: "3:abc" without the comma fails.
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

Status check_private_folder(const fs::path& folder) {
    struct stat st {};
    // lstat does not follow links, so a link to a folder fails the S_ISDIR test below.
    if (lstat(folder.c_str(), &st) != 0)
        return std::unexpected(system_error("cannot look at " + folder.string(), errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(folder.string() + " is not a folder");
    if (st.st_uid != geteuid()) return std::unexpected(folder.string() + " belongs to another user");
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return std::unexpected(folder.string() + " is writable by other users");
    return {};
}

Result<InstanceSocket::Acquired> InstanceSocket::acquire(const fs::path& folder,
                                                                             std::string_view name,
                                                                             const Handover& handover,
                                                                             std::chrono::milliseconds patience) {
    if (auto ok = check_private_folder(folder); !ok) return std::unexpected(ok.error());
    const fs::path lock_path = folder / (std::string(name) + ".lock");
    const fs::path socket_path = folder / (std::string(name) + ".sock");
    // Checked before anything is created, and it also backs the unchecked dereference of
    // `socket_address` further down.
    if (auto addr = socket_address(socket_path); !addr) return std::unexpected(addr.error());

    // O_NOFOLLOW refuses a lock file that is a link.
    UniqueFd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return std::unexpected(system_error("cannot open " + lock_path.string(), errno));
    struct stat st {};
    if (fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
        return std::unexpected(lock_path.string() + " is not this user's file");
    // The lock lasts as long as this descriptor stays open; EWOULDBLOCK is the only error that
    // means another process holds it.
    if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        lock.reset();
        if (err != EWOULDBLOCK) return std::unexpected(system_error("cannot lock " + lock_path.string(), err));
        if (auto sent = hand_over(socket_path, handover, patience); !sent)
            return Acquired{nullptr, false, sent.error()};
        return Acquired{nullptr, true, {}};
    }

    // The lock is ours for the life of the process; a socket left by a
    // process that ended is stale.
    if (unlink(socket_path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(system_error("cannot remove " + socket_path.string(), errno));
    // Non-blocking, so the accept loop in `run` stops on EAGAIN instead of blocking.
    UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) return std::unexpected(system_error("cannot create a socket", errno));
    const sockaddr_un addr = *socket_address(socket_path);
    // chmod 0600 follows bind, and the socket accepts nothing before listen; the queue holds 16
    // waiting connections.
    if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        chmod(socket_path.c_str(), 0600) != 0 || listen(listener.get(), 16) != 0)
        return std::unexpected(system_error("cannot listen on " + socket_path.string(), errno));
    int wake[2];
    // The read end becomes readable when the destructor writes a byte, and that ends `run`.
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(system_error("cannot create a pipe", errno));
    return Acquired{std::unique_ptr<InstanceSocket>(new InstanceSocket(
                        std::move(lock), std::move(listener), UniqueFd(wake[0]), UniqueFd(wake[1]), socket_path)),
                    false,
                    {}};
}

InstanceSocket::~InstanceSocket() {
    // The thread is woken and joined before the members it uses are destroyed.
    if (server_.joinable()) {
        (void)!write(wake_write_.get(), "x", 1);
        server_.join();
    }
    if (listener_) unlink(socket_path_.c_str());
}

void InstanceSocket::serve(std::function<void(Handover)> on_handover) {
    // A second call is ignored while a serving thread exists.
    if (server_.joinable()) return;
    server_ = std::thread([this, fn = std::move(on_handover)] { run(fn); });
}

void InstanceSocket::run(const std::function<void(Handover)>& on_handover) {
    struct Peer {
        UniqueFd fd;
        Clock::time_point deadline;
        std::string message;
    };
    std::vector<Peer> peers;
    std::vector<pollfd> polled;
    for (;;) {
        // Peers whose time is up are dropped.
        const auto now = Clock::now();
        // Expired peers are removed before the poll set is built, so that `polled[i + 2]` matches
        // `peers[i]`.
        std::erase_if(peers, [&](const Peer& p) { return p.deadline <= now; });
        polled.clear();
        polled.push_back({wake_read_.get(), POLLIN, 0});
        // At `kMaxPeers` the listener is polled for no events, so new connections wait in the
        // listen queue.
        polled.push_back({listener_.get(), short(peers.size() < kMaxPeers ? POLLIN : 0), 0});
        // With no peers the wait has no end; otherwise it lasts until the nearest deadline,
        // rounded up so that poll does not return just before it.
        int timeout = -1;
        for (const Peer& p : peers) {
            polled.push_back({p.fd.get(), POLLIN, 0});
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(p.deadline - now).count();
            if (timeout < 0 || left < timeout) timeout = int(left);
        }
        if (poll(polled.data(), polled.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Any event on the wake pipe ends serving; the open peers close as `peers` is destroyed.
        if (polled[0].revents) return;

        // Each readable peer: read what has come; a peer that has closed its
        // side has sent its whole message.
        for (std::size_t i = peers.size(); i-- > 0;) {
            if (!polled[i + 2].revents) continue;
            Peer& peer = peers[i];
            char buf[4096];
            bool done = false, drop = false;
            // The socket is non-blocking, so reading goes on until EAGAIN drains what has arrived.
            for (;;) {
                const ssize_t n = read(peer.fd.get(), buf, sizeof buf);
                if (n > 0) {
                    peer.message.append(buf, std::size_t(n));
                    if (peer.message.size() > kMaxMessage) {
                        drop = true;
                        break;
                    }
                    continue;
                }
                if (n == 0) done = true;
                else if (errno == EINTR) continue;
                else if (errno != EAGAIN) drop = true;
                break;
            }
            if (done) {
                // A malformed message gets no answer; the peer then reads end of file and reports
                // a failed hand-over.
                if (auto handover = decode_handover(peer.message)) {
                    // The answer is a few bytes into an empty socket buffer.
                    (void)send(peer.fd.get(), kAccepted.data(), kAccepted.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    // Closing before the callback lets the sender finish without waiting on
                    // `on_handover`.
                    peer.fd.reset();
                    on_handover(std::move(*handover));
                }
            }
            if (done || drop) peers.erase(peers.begin() + std::ptrdiff_t(i));
        }

        if (polled[1].revents & POLLIN) {
            // Accepts until nothing more waits or the peer limit is reached.
            while (peers.size() < kMaxPeers) {
                UniqueFd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
                if (!fd) {
                    if (errno == EINTR) continue;
                    break;  // EAGAIN: nothing more waits
                }
                // A connection from another user is closed at once when `fd` goes out of scope.
                if (same_user_peer(fd.get())) peers.push_back({std::move(fd), Clock::now() + kPeerTime, {}});
            }
        }
    }
}

}  // namespace zelk::os
