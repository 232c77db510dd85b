// The native HTTPS GET shared by downloads and the updater (libcurl on
// Linux, WinHTTP on Windows; the build picks the implementation file).
//
// Each call builds its own easy handle; nothing is shared between requests.
// The only header the program sets is the User-Agent; no content encoding is
// asked for, so bodies arrive exactly as the server sent them. Redirects
// with the status 301, 302, 303, 307 or 308 and a Location are followed (at
// most `max_redirects`), only to http and https; TLS is verified. A final
// status of 300 or more fails the request (a redirect that is not followed
// is no answer to save), as does a final response whose Content-Length is
// unusable.
//
// Thread: any; the calls block. The callbacks run on the calling thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::http {

inline constexpr std::string_view kUserAgent = "ZelkChat-Desktop/2.0.10";
inline constexpr std::size_t kMaxChunk = 65536;

// `s` without the blanks, tabs and line ends around it (a header line's
// optional white space).
std::string_view trim_ows(std::string_view s);

struct Head {
    long status = 0;
    std::string effective_url;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, values trimmed

    // The first header of that (lower-case) name.
    std::optional<std::string> header(std::string_view lower_name) const;
    // The body length that "Content-Length" announces: an optional "+" and
    // decimal digits that fit in 64 bits; several values (repeated headers or
    // a comma-separated list) count only when they are all the same number.
    // Nothing when the header is missing or unusable.
    std::optional<std::uint64_t> content_length() const;
    // True when "Content-Length" is present but is not of that form, so the body's end is unknown: get() fails such a
    // response, since the client would otherwise stop at whatever it took
    // from the text and report a short body as complete.
    bool content_length_unusable() const;
};

struct Options {
    long connect_timeout_ms = 10000;
    // Name look-up, TCP and TLS together must take at most connect_timeout_ms,
    // for the connection of each followed redirect as for the first. Once a
    // connection is up, the transfer fails when no data arrives on it for
    // read_timeout_ms (measured to about a second).
    long read_timeout_ms = 30000;
    // A limit on the whole transfer, connecting included; 0: none.
    long total_timeout_ms = 0;
    // When the address begins with https, redirects may lead only to https.
    bool keep_https = false;
    int max_redirects = 5;
    std::string ca_file;  // replaces the system's trust store; tests only
};

enum class Failure {
    connect,
    timeout,
    status,
    too_many_redirects,
    body_incomplete,
    aborted,
    other,
    bad_length,         // an unusable Content-Length
    insecure_redirect,  // a redirect from https to anything but https (keep_https)
};

struct Error {
    Failure kind = Failure::other;
    std::string message;  // the client's description; for a status it names the address and the status
    long status = 0;      // the response status, for Failure::status
};

// One GET whose body the caller pulls, piece by piece, on its own thread.
// open() sends the request and returns once the head of the final response
// is in (redirects followed, the same checks as get()); read() then waits
// for the next piece of the body. The time-outs of `options` hold as for
// get(): the read time-out counts only while read() waits. Dropping the
// reader ends the transfer. Move-only; one thread at a time.
class BodyReader {
public:
    static std::expected<BodyReader, Error> open(const std::string& url, const Options& options = {});

    BodyReader(BodyReader&& other) noexcept;
    BodyReader& operator=(BodyReader&& other) noexcept;
    BodyReader(const BodyReader&) = delete;
    BodyReader& operator=(const BodyReader&) = delete;
    ~BodyReader();

    const Head& head() const;
    // The next piece of the body (1 to kMaxChunk bytes), valid until the next
    // call; an empty piece once the body has ended complete. A transfer that
    // fails fails every later read with the same error.
    std::expected<std::span<const std::uint8_t>, Error> read();

    struct State;

private:
    explicit BodyReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Streams one GET through a BodyReader. `on_head` runs once, before the body
// of the final response (false aborts). `on_data` gets each chunk (at most
// kMaxChunk bytes) as it arrives (false aborts). Either callback may be empty.
std::expected<Head, Error> get(const std::string& url, const std::function<bool(const Head&)>& on_head,
                               const std::function<bool(std::span<const std::uint8_t>)>& on_data,
                               const Options& options = {});

}  // namespace zelk::http
