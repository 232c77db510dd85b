// A scripted HTTP/1.1 server on 127.0.0.1 (an ephemeral port) for the
// Windows tests, on Winsock: one thread accepts, one thread per connection
// answers from the handler. Each connection carries one request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zelk::test {

struct Request {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string header(const std::string& lower_name) const;
    bool has_header(const std::string& lower_name) const;
};

struct Response {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool send_length = true;           // a Content-Length of the body's size
    std::uint64_t claimed_length = 0;  // when non-zero: this Content-Length instead
    std::chrono::milliseconds stall_before_body{0};
    std::size_t split_after = 0;  // when non-zero: pause after this many body bytes
    std::chrono::milliseconds split_pause{0};
};

class LoopbackServer {
public:
    using Handler = std::function<Response(const Request&)>;
    explicit LoopbackServer(Handler handler);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const;
    std::vector<Request> requests() const;

private:
    void accept_loop();
    void serve(std::uintptr_t client);

    Handler handler_;
    std::uintptr_t listener_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::vector<std::thread> workers_;
};

}  // namespace zelk::test
