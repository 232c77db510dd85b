#include "loopback_server.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdexcept>

#include "common/text.hpp"

namespace zelk::test {

namespace {

// Built as a function-local static in the constructor, so WSAStartup runs once per process, on
// first use.
struct WinsockInit {
    WinsockInit() {
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
    }
};

// send may write only part of the data, so this loops until all is sent. It gives false on an
// error or on the send time-out set in serve.
bool send_all(SOCKET s, std::string_view data) {
    while (!data.empty()) {
        const int n = ::send(s, data.data(), int(data.size()), 0);
        if (n <= 0) return false;
        data.remove_prefix(std::size_t(n));
    }
    return true;
}

}  // namespace

// The name must be given in lowercase, since serve stores names lowercased. A missing header and
// an empty value both give "", so use has_header to tell them apart.
std::string Request::header(const std::string& lower_name) const {
    for (const auto& [name, value] : headers)
        if (name == lower_name) return value;
    return {};
}

bool Request::has_header(const std::string& lower_name) const {
    for (const auto& h : headers)
        if (h.first == lower_name) return true;
    return false;
}

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    static WinsockInit init;
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port. getsockname then reads the chosen one back into
    // port_.
    address.sin_port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 16) != 0)
        throw std::runtime_error("bind or listen failed");
    int length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listener_ = s;
    // The thread starts last, so port_ and listener_ are set before accept_loop reads them.
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
    // Closing the listener makes a blocked accept fail, which ends accept_loop. stopping_ ends it
    // if a connection was accepted meanwhile.
    stopping_ = true;
    ::closesocket(SOCKET(listener_));
    acceptor_.join();
    // The workers are joined outside the lock because serve takes mutex_ to record its request,
    // and joining under it could wait forever. No new workers can appear once the acceptor is
    // joined.
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
}

std::string LoopbackServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<Request> LoopbackServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackServer::accept_loop() {
    while (!stopping_) {
        SOCKET client = ::accept(SOCKET(listener_), nullptr, nullptr);
        // A failed accept, including the one caused by closing the listener, ends the loop.
        if (client == INVALID_SOCKET) return;
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, client] { serve(client); });
    }
}

void LoopbackServer::serve(std::uintptr_t raw) {
    const SOCKET client = SOCKET(raw);
    // A client that stops reading and closes may leave a blocking send waiting
    // for ever under Wine; the send gives up instead, so the server can stop.
    const DWORD send_limit_ms = 5000;
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&send_limit_ms), sizeof send_limit_ms);
    std::string head;
    char buffer[4096];
    // Reads until the blank line that ends the head. If the peer closes first, the connection is
    // dropped without a reply or a recorded request.
    while (head.find("\r\n\r\n") == std::string::npos) {
        const int n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ::closesocket(client);
            return;
        }
        head.append(buffer, std::size_t(n));
    }
    Request request;
    // rest stops before the blank line, so the last header line is the last piece.
    std::string_view rest(head.data(), head.find("\r\n\r\n"));
    bool first = true;
    // first makes the request line parse even when rest starts empty. "GET /file?x=1 HTTP/1.1"
    // gives a = 3 and b = 13, so the method is "GET" and the target is "/file?x=1".
    while (!rest.empty() || first) {
        const auto end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
        if (first) {
            first = false;
            const auto a = line.find(' ');
            const auto b = line.find(' ', a + 1);
            request.method = std::string(line.substr(0, a));
            request.target = std::string(line.substr(a + 1, b - a - 1));
            continue;
        }
        const auto colon = line.find(':');
        // Lines without a colon are skipped. Only leading spaces of a value are removed, not tabs
        // or trailing spaces.
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        request.headers.emplace_back(ascii_lower(line.substr(0, colon)), std::string(value));
    }
    {
        std::lock_guard lock(mutex_);
        // The request is recorded before the handler runs, so requests() lists it even if the
        // reply is never fully sent.
        requests_.push_back(request);
    }
    const Response response = handler_(request);
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    // A nonzero claimed_length is sent in place of the real size. With send_length false and no
    // claimed length, no length is sent and the body ends at close.
    if (response.claimed_length) out += "Content-Length: " + std::to_string(response.claimed_length) + "\r\n";
    else if (response.send_length) out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    bool ok = send_all(client, out);
    if (ok && response.stall_before_body.count()) std::this_thread::sleep_for(response.stall_before_body);
    std::string_view body = response.body;
    // The split happens only when split_after falls inside the body. For /slow (2000 bytes, split
    // at 1000), 1000 bytes go out, then the pause, then the other 1000.
    if (ok && response.split_after && response.split_after < body.size()) {
        ok = send_all(client, body.substr(0, response.split_after));
        body.remove_prefix(response.split_after);
        std::this_thread::sleep_for(response.split_pause);
    }
    // The send side is shut down after the last bytes, so the client sees end of stream. That end
    // is what marks the body's end when no length was sent.
    if (ok) send_all(client, body);
    ::shutdown(client, SD_SEND);
    ::closesocket(client);
}

}  // namespace zelk::test
