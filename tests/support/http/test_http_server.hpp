// A scripted HTTP/1.1 and HTTPS test server on 127.0.0.1 for integration tests
// and benchmarks.
//
//   using namespace zelk::test;
//   TestHttpServer server([](const HttpRequest& req) {
//       if (req.target == "/file") return HttpResponse::text(200, "hello");
//       return HttpResponse::text(404, "missing");
//   }, TestHttpServer::Scheme::https);
//   opts.ca_file = server.ca_file();          // trust the throwaway CA
//   http::get(server.url("/file"), ...);
//
// The server listens on an ephemeral port, answers every connection on a
// thread of its own (so concurrent clients are served at once) and closes
// the connection after one response. The handler runs on those threads.
// The destructor stops everything, including stalled responses, and joins.
//
// A response can be shaped to exercise a client:
//   - framing: Content-Length (the body's size, or `declared_length` to lie),
//     chunked, or no length at all (the body ends when the connection closes);
//   - `generated_length` streams that many pattern bytes (see pattern_byte)
//     without holding them in memory, for large bodies;
//   - `stall_after_bytes` + `stall_ms` pause the body part-way; `delay_headers_ms`
//     pauses before the status line; `pause_between_writes_ms` drips the body;
//   - `redirect(location)` gives a 302 with a Location header.
// The certificates are made once per process with OpenSSL: a CA and a server
// certificate for 127.0.0.1 and localhost; `ca_file()` names the CA's PEM file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::test {

struct HttpRequest {
    std::string method;
    std::string target;                                        // as on the request line: path and query
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
    std::optional<std::string> header(std::string_view lower_name) const;
};

struct HttpResponse {
    enum class Framing { content_length, chunked, until_close };

    int status = 200;
    std::string reason;  // empty: a standard phrase for the status
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::uint64_t generated_length = 0;  // when non-zero, the body is this many pattern bytes
    Framing framing = Framing::content_length;
    std::optional<std::uint64_t> declared_length;  // Content-Length sent instead of the real size
    std::uint64_t stall_after_bytes = 0;           // with stall_ms: pause after this many body bytes
    int stall_ms = 0;
    int delay_headers_ms = 0;
    int pause_between_writes_ms = 0;
    std::size_t write_size = 65536;  // body bytes per socket write

    static HttpResponse text(int status, std::string body);
    static HttpResponse redirect(std::string location, int status = 302);
    std::uint64_t body_length() const { return generated_length ? generated_length : body.size(); }
};

// The byte at `offset` of a generated body, and the first `n` such bytes.
std::uint8_t pattern_byte(std::uint64_t offset);
std::string pattern_bytes(std::uint64_t n);

// The throwaway CA and server certificate, made on first use.
class TestCertificates {
public:
    static const TestCertificates& instance();
    const std::string& ca_file() const { return ca_file_; }
    const std::string& ca_pem() const { return ca_pem_; }
    const std::string& server_cert_pem() const { return cert_pem_; }
    const std::string& server_key_pem() const { return key_pem_; }
    ~TestCertificates();

private:
    TestCertificates();
    std::string dir_;
    std::string ca_file_;
    std::string ca_pem_;
    std::string cert_pem_;
    std::string key_pem_;
};

class TestHttpServer {
public:
    enum class Scheme { http, https };
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    explicit TestHttpServer(Handler handler, Scheme scheme = Scheme::http);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:PORT" + path (or https://...).
    std::string url(std::string_view path = "/") const;
    // The CA file a client must trust for the https scheme.
    std::string ca_file() const;
    // Every request received so far, in arrival order.
    std::vector<HttpRequest> requests() const;
    std::size_t request_count() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelk::test
