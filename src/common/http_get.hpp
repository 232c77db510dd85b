// The native HTTPS GET shared by downloads and the updater (libcurl on
// Linux, WinHTTP on Windows; the build picks the implementation file).
//
// Each call builds its own easy handle; nothing is shared between requests.
// The only header the program sets is the User-Agent; no content encoding is
// asked for, so bodies arrive exactly as the server sent them. Redirects are
// followed (at most `max_redirects`), only http and https are allowed, TLS
// is verified, and a final status of 400 or more fails the request, as does
// a final response whose Content-Length is unusable.
//
// Thread: any; the call blocks until the transfer ends. The callbacks run on
// the calling thread.
#pragma once

#include <cstdint>
#include <expected>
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
    // Name look-up, TCP and TLS together must take at most connect_timeout_ms.
    // Once the connection is up, the transfer fails when no data arrives for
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

// Streams one GET. `on_head` runs once, before the body of the final
// response (false aborts). `on_data` gets each chunk (at most kMaxChunk
// bytes) as it arrives (false aborts). Either callback may be empty.
std::expected<Head, Error> get(const std::string& url, const std::function<bool(const Head&)>& on_head,
                               const std::function<bool(std::span<const std::uint8_t>)>& on_data,
                               const Options& options = {});

}  // namespace zelk::http
