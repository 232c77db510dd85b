// The scripted test server: plain sockets, one thread per connection, and
// OpenSSL for the https scheme.
#include "test_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zelk::test {

namespace {

// ASCII-only lower-casing, used for header names.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// Strips blanks and tabs at both ends and a trailing carriage return.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::string reason_for(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        // Unknown codes get the word "Status" unless the response sets its own reason.
        default: return "Status";
    }
}

// A pattern block whose period (251, a prime) lets any offset start a slice.
constexpr std::size_t kPeriod = 251;
// 251 × 263 = 66,013 bytes, a whole number of periods, so block[s + k] equals pattern_byte(offset
// + k) whenever s = offset % 251. For example, offset 70,000 starts at index 222.
const std::string& pattern_block() {
    static const std::string block = [] {
        std::string b(kPeriod * 263, '\0');
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = char(pattern_byte(i));
        return b;
    }();
    return block;
}

}  // namespace

// Linear search where the first match wins. Names are stored lower-cased, so the caller must pass
// a lower-case name.
std::optional<std::string> HttpRequest::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers)
        if (name == lower_name) return value;
    return std::nullopt;
}

HttpResponse HttpResponse::text(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", "text/plain");
    return r;
}

HttpResponse HttpResponse::redirect(std::string location, int status) {
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

// For example, offset 40 gives 40 × 7 + 3 = 283, which wraps to 27 in eight bits, and offset 291
// gives the same byte.
std::uint8_t pattern_byte(std::uint64_t offset) { return std::uint8_t((offset % kPeriod) * 7 + 3); }

std::string pattern_bytes(std::uint64_t n) {
    std::string out(n, '\0');
    for (std::uint64_t i = 0; i < n; ++i) out[i] = char(pattern_byte(i));
    return out;
}

struct TestHttpServer::Impl {
    Handler handler;
    Scheme scheme;
    SSL_CTX* ssl_ctx = nullptr;
    int listen_fd = -1;
    std::uint16_t port = 0;
    // Set only by the destructor; the accept loop, body sending and nap read it to give up early.
    std::atomic<bool> stopping{false};
    std::thread acceptor;

    mutable std::mutex mutex;  // guards the fields below
    // Threads of all served connections, joined by the destructor.
    std::vector<std::thread> connections;
    // Connections still being served, so the destructor can shut them down and unblock their reads
    // and writes.
    std::vector<int> open_fds;
    std::vector<HttpRequest> received;

    // Sleeps up to `ms`, waking early when the server stops.
    void nap(int ms) {
        // Sleeps in slices of at most 5 ms, so a stop is noticed within about 5 ms. An ms of zero
        // or less returns at once.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!stopping.load() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 5)));
    }

    struct Conn {
        int fd = -1;
        SSL* ssl = nullptr;
        // For a plain socket, returns the byte count, 0 at close or -1 on error. For TLS, any
        // result that is not positive becomes -1.
        long read(char* buf, std::size_t n) {
            if (ssl) {
                const int r = SSL_read(ssl, buf, int(n));
                return r > 0 ? r : -1;
            }
            for (;;) {
                const ssize_t r = ::recv(fd, buf, n, 0);
                if (r < 0 && errno == EINTR) continue;
                return long(r);
            }
        }
        bool write_all(const char* p, std::size_t n) {
            while (n > 0) {
                long w;
                if (ssl) {
                    // SSL_write takes an int length, so each call sends at most 1 MiB.
                    w = SSL_write(ssl, p, int(std::min<std::size_t>(n, 1 << 20)));
                    if (w <= 0) return false;
                } else {
                    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of
                    // SIGPIPE.
                    w = ::send(fd, p, n, MSG_NOSIGNAL);
                    if (w < 0 && errno == EINTR) continue;
                    if (w <= 0) return false;
                }
                p += w;
                n -= std::size_t(w);
            }
            return true;
        }
        bool write_all(std::string_view s) { return write_all(s.data(), s.size()); }
    };

    // Splits the request line at its first two spaces into method and target, then reads header
    // lines up to the first blank one, skipping lines without a colon. For "GET /a
    // HTTP/1.1\r\nHost: x\r\n\r\n" it gives GET, /a and one header ("host", "x"). A request line
    // with fewer than two spaces gives nullopt.
    static std::optional<HttpRequest> parse_request(const std::string& head) {
        HttpRequest req;
        std::size_t line_end = head.find("\r\n");
        std::string_view line(head.data(), line_end == std::string::npos ? head.size() : line_end);
        const auto sp1 = line.find(' ');
        const auto sp2 = line.find(' ', sp1 == std::string_view::npos ? 0 : sp1 + 1);
        if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
        req.method = std::string(line.substr(0, sp1));
        req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            std::size_t end = head.find("\r\n", pos);
            if (end == std::string::npos) end = head.size();
            std::string_view h(head.data() + pos, end - pos);
            pos = end + 2;
            if (h.empty()) break;
            const auto colon = h.find(':');
            if (colon == std::string_view::npos) continue;
            req.headers.emplace_back(lower(trim(h.substr(0, colon))), std::string(trim(h.substr(colon + 1))));
        }
        return req;
    }

    // Sends `len` body bytes from `source` (or the pattern), honouring stalls,
    // drips and the framing.
    bool send_body(Conn& c, const HttpResponse& r) {
        const std::uint64_t total = r.body_length();
        const bool chunked = r.framing == HttpResponse::Framing::chunked;
        const std::size_t step = std::max<std::size_t>(1, r.write_size);
        std::uint64_t sent = 0;
        // stalled true means no stall is pending; a stall_ms of zero or less disables the stall
        // entirely.
        bool stalled = r.stall_ms <= 0;
        while (sent < total) {
            if (stopping.load()) return false;
            if (!stalled && sent >= r.stall_after_bytes) {
                nap(r.stall_ms);
                stalled = true;
                if (stopping.load()) return false;
            }
            std::uint64_t n = std::min<std::uint64_t>(step, total - sent);
            // Shortens the write so it ends exactly at the stall point. With stall_after_bytes
            // 1000 and write_size 65536, 1000 bytes go out, then the nap, then the rest.
            if (!stalled && r.stall_after_bytes > sent) n = std::min<std::uint64_t>(n, r.stall_after_bytes - sent);
            const char* p;
            if (r.generated_length) {
                const std::string& block = pattern_block();
                const std::size_t start = std::size_t(sent % kPeriod);
                // A generated slice never runs past the block's end; the next pass resumes at the
                // new offset.
                n = std::min<std::uint64_t>(n, block.size() - start);
                p = block.data() + start;
            } else {
                p = r.body.data() + sent;
            }
            if (chunked) {
                char size_line[32];
                // The chunk size is written in hex, so 300 bytes gives "12c\r\n".
                const int len = std::snprintf(size_line, sizeof size_line, "%llx\r\n", (unsigned long long)n);
                if (!c.write_all(size_line, std::size_t(len))) return false;
            }
            if (!c.write_all(p, std::size_t(n))) return false;
            if (chunked && !c.write_all("\r\n")) return false;
            sent += n;
            // Drips pause only between writes, never after the last one.
            if (r.pause_between_writes_ms > 0 && sent < total) nap(r.pause_between_writes_ms);
        }
        // Reached when stall_after_bytes is not below the body length, including an empty body.
        // The stall then comes before the final chunk and the close.
        if (!stalled) nap(r.stall_ms);  // a stall at the very end, before the close
        if (chunked && !c.write_all("0\r\n\r\n")) return false;
        return true;
    }

    // Handles one connection: TLS handshake for https, then read the head, parse it, record it,
    // ask the handler, send the status line and headers, then the body, and always close through
    // finish. Any failure before the response closes without answering, and bytes after the blank
    // line are read but ignored.
    void serve(int fd) {
        Conn c;
        c.fd = fd;
        if (scheme == Scheme::https) {
            c.ssl = SSL_new(ssl_ctx);
            SSL_set_fd(c.ssl, fd);
            if (SSL_accept(c.ssl) <= 0) {
                finish(c);
                return;
            }
        }
        std::string head;
        char buf[8192];
        // The head is read until the blank line or until it reaches 64 KiB, at which point parsing
        // is tried on what arrived.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            const long n = c.read(buf, sizeof buf);
            if (n <= 0) {
                finish(c);
                return;
            }
            head.append(buf, std::size_t(n));
        }
        auto req = parse_request(head);
        if (!req) {
            finish(c);
            return;
        }
        {
            std::lock_guard lock(mutex);
            // Recorded before the handler runs, so requests() already shows it while the response
            // is delayed or stalled.
            received.push_back(*req);
        }
        HttpResponse r = handler(*req);
        if (r.delay_headers_ms > 0) nap(r.delay_headers_ms);

        std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " +
                          (r.reason.empty() ? reason_for(r.status) : r.reason) + "\r\n";
        for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
        switch (r.framing) {
            case HttpResponse::Framing::content_length:
                // declared_length, when set, replaces the real size so a false length can be sent.
                out += "Content-Length: " + std::to_string(r.declared_length.value_or(r.body_length())) + "\r\n";
                break;
            case HttpResponse::Framing::chunked:
                out += "Transfer-Encoding: chunked\r\n";
                // Chunked framing can also carry a declared Content-Length, so both headers are
                // sent.
                if (r.declared_length) out += "Content-Length: " + std::to_string(*r.declared_length) + "\r\n";
                break;
            case HttpResponse::Framing::until_close: break;
        }
        out += "Connection: close\r\n\r\n";
        // A HEAD request gets the headers, including the Content-Length, but no body.
        if (c.write_all(out) && req->method != "HEAD") send_body(c, r);
        finish(c);
    }

    // Erases the fd from open_fds under the mutex before closing it, so the destructor never shuts
    // down a descriptor number that is already closed.
    void finish(Conn& c) {
        if (c.ssl) {
            SSL_shutdown(c.ssl);
            SSL_free(c.ssl);
        }
        {
            std::lock_guard lock(mutex);
            std::erase(open_fds, c.fd);
        }
        ::shutdown(c.fd, SHUT_RDWR);
        ::close(c.fd);
    }

    // Blocks in accept4 until the destructor sets stopping and shuts the listening socket down; a
    // connection accepted after the stop is closed unserved. EINTR and ECONNABORTED retry, and any
    // other error ends the loop.
    void accept_loop() {
        for (;;) {
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (stopping.load()) {
                if (fd >= 0) ::close(fd);
                return;
            }
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            const int one = 1;
            // TCP_NODELAY sends small writes, such as chunk size lines and drips, at once.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard lock(mutex);
            // Held because serve threads erase from open_fds and the destructor swaps connections
            // out under the same mutex.
            open_fds.push_back(fd);
            connections.emplace_back([this, fd] { serve(fd); });
        }
    }
};

TestHttpServer::TestHttpServer(Handler handler, Scheme scheme) : impl_(std::make_unique<Impl>()) {
    std::signal(SIGPIPE, SIG_IGN);
    impl_->handler = std::move(handler);
    impl_->scheme = scheme;
    if (scheme == Scheme::https) {
        const auto& certs = TestCertificates::instance();
        impl_->ssl_ctx = SSL_CTX_new(TLS_server_method());
        BIO* cert_bio = BIO_new_mem_buf(certs.server_cert_pem().data(), int(certs.server_cert_pem().size()));
        BIO* key_bio = BIO_new_mem_buf(certs.server_key_pem().data(), int(certs.server_key_pem().size()));
        X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
        EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
        const bool ok = cert && key && SSL_CTX_use_certificate(impl_->ssl_ctx, cert) == 1 &&
                        SSL_CTX_use_PrivateKey(impl_->ssl_ctx, key) == 1;
        // The local copies and BIOs are freed whether or not loading succeeded.
        X509_free(cert);
        EVP_PKEY_free(key);
        BIO_free(cert_bio);
        BIO_free(key_bio);
        if (!ok) throw std::runtime_error("test server: cannot load the server certificate");
    }
    impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listen_fd, 256) != 0)
        throw std::runtime_error(std::string("test server: ") + std::strerror(errno));
    socklen_t len = sizeof addr;
    getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    impl_->port = ntohs(addr.sin_port);
    impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

// Stops in a fixed order: set stopping, shut the listening socket to wake accept4, join the
// acceptor so no new connection appears, then shut every open connection to unblock its thread.
// The threads are swapped out under the lock and joined outside it, because finish takes the same
// mutex and would otherwise deadlock.
TestHttpServer::~TestHttpServer() {
    impl_->stopping.store(true);
    ::shutdown(impl_->listen_fd, SHUT_RDWR);
    impl_->acceptor.join();
    ::close(impl_->listen_fd);
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mutex);
        for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
        threads.swap(impl_->connections);
    }
    for (auto& t : threads) t.join();
    if (impl_->ssl_ctx) SSL_CTX_free(impl_->ssl_ctx);
}

std::uint16_t TestHttpServer::port() const { return impl_->port; }

std::string TestHttpServer::url(std::string_view path) const {
    return std::string(impl_->scheme == Scheme::https ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

// Every server shares the same process-wide CA, created on the first call even for an http server.
std::string TestHttpServer::ca_file() const { return TestCertificates::instance().ca_file(); }

std::vector<HttpRequest> TestHttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    // Returns a copy taken under the lock, so connection threads may keep appending afterwards.
    return impl_->received;
}

std::size_t TestHttpServer::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received.size();
}

}  // namespace zelk::test
