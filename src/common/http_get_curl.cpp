// libcurl behind zelk::http::get: one easy handle per call, the response head
// parsed from the header callback, the body handed on as it arrives.
#include "common/http_get.hpp"

#include "common/text.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>

namespace zelk::http {

namespace {

bool global_init() {
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

struct Transfer {
    CURL* curl = nullptr;
    const std::function<bool(const Head&)>* on_head = nullptr;
    const std::function<bool(std::span<const std::uint8_t>)>* on_data = nullptr;
    Head head;
    std::string reason;
    bool head_delivered = false;
    bool status_failed = false;
    bool bad_length = false;
    bool connected = false;
    std::string location;  // the Location of the last redirect seen
    bool aborted = false;
    bool timed_out = false;
    std::chrono::steady_clock::duration read_timeout{};
    std::chrono::steady_clock::time_point last_activity{};

    void touch() { last_activity = std::chrono::steady_clock::now(); }

    std::string current_url() const {
        char* url = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) return url;
        return {};
    }

    // The head of the final response is complete: fail on a bad status, or
    // hand it to the caller. False stops the transfer.
    bool deliver_head() {
        head_delivered = true;
        head.effective_url = current_url();
        if (head.status >= 400) {
            status_failed = true;
            return false;
        }
        if (head.content_length_unusable()) {
            bad_length = true;
            return false;
        }
        if (*on_head && !(*on_head)(head)) {
            aborted = true;
            return false;
        }
        return true;
    }

    std::string status_message() const {
        std::string text = "HTTP status " + std::to_string(head.status);
        if (!reason.empty()) text += " " + reason;
        return text + " for url (" + head.effective_url + ")";
    }
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t len = size * count;
    t.touch();
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.starts_with("HTTP/")) {
        // A new response begins (after an interim 1xx or a followed redirect).
        t.head.headers.clear();
        t.head.status = 0;
        t.reason.clear();
        const auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            std::string_view rest = line.substr(sp + 1);
            long status = 0;
            size_t i = 0;
            for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i)
                status = status * 10 + (rest[i] - '0');
            t.head.status = i == 3 ? status : 0;
            if (rest.size() > 4) t.reason = std::string(trim_ows(rest.substr(4)));
        }
        return len;
    }
    if (line.empty()) {
        const long status = t.head.status;
        if (status >= 100 && status < 200) return len;  // interim response
        if (status >= 300 && status < 400 && t.head.header("location")) {
            t.location = *t.head.header("location");
            return len;  // curl follows it
        }
        if (t.head_delivered) return len;
        return t.deliver_head() ? len : 0;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t.head.headers.empty()) {
        auto& value = t.head.headers.back().second;  // obsolete line folding
        value += ' ';
        value += trim_ows(line);
        return len;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos)
        t.head.headers.emplace_back(ascii_lower(trim_ows(line.substr(0, colon))),
                                    std::string(trim_ows(line.substr(colon + 1))));
    return len;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t len = size * count;
    t.touch();
    if (!t.head_delivered) {
        long status = 0;
        curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
        if (t.head.status == 0) t.head.status = status;
        if (!t.deliver_head()) return 0;
    }
    if (!*t.on_data) return len;
    for (size_t off = 0; off < len; off += kMaxChunk) {
        const size_t n = std::min(kMaxChunk, len - off);
        if (!(*t.on_data)(std::span(reinterpret_cast<const std::uint8_t*>(data) + off, n))) {
            t.aborted = true;
            return 0;
        }
    }
    return len;
}

// A connection is up (name look-up, TCP and TLS done): the read clock starts.
// Runs again for the connection of each followed redirect.
int on_connected(void* user, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(user);
    t.connected = true;
    t.touch();
    return CURL_PREREQFUNC_OK;
}

// The read time-out: the transfer ends once nothing has arrived for that long
// since the connection was up; connecting has a time-out of its own. The
// client calls this at least about once a second, also while it waits.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    if (!t.connected) return 0;
    if (std::chrono::steady_clock::now() - t.last_activity < t.read_timeout) return 0;
    t.timed_out = true;
    return 1;
}

Failure failure_of(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT: return Failure::connect;
        case CURLE_OPERATION_TIMEDOUT: return Failure::timeout;
        case CURLE_TOO_MANY_REDIRECTS: return Failure::too_many_redirects;
        case CURLE_PARTIAL_FILE: return Failure::body_incomplete;
        case CURLE_ABORTED_BY_CALLBACK: return Failure::aborted;
        default: return Failure::other;
    }
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

std::expected<Head, Error> get(const std::string& url, const std::function<bool(const Head&)>& on_head,
                               const std::function<bool(std::span<const std::uint8_t>)>& on_data,
                               const Options& options) {
    if (!global_init()) return std::unexpected(Error{Failure::other, "the HTTP client cannot start"});
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return std::unexpected(Error{Failure::other, "the HTTP client cannot start"});
    CURL* c = easy.get();

    Transfer t;
    t.curl = c;
    t.on_head = &on_head;
    t.on_data = &on_data;
    char errbuf[CURL_ERROR_SIZE] = {};

    t.read_timeout = std::chrono::milliseconds(std::max(1L, options.read_timeout_ms));
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    const bool https_only = options.keep_https && std::string_view(url).starts_with("https://");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https_only ? "https" : "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, long(options.max_redirects));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, options.connect_timeout_ms);
    if (options.total_timeout_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, options.total_timeout_ms);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, long(kMaxChunk));
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

    const auto started = std::chrono::steady_clock::now();
    const CURLcode rc = curl_easy_perform(c);
    if (t.status_failed) return std::unexpected(Error{Failure::status, t.status_message(), t.head.status});
    if (t.bad_length)
        return std::unexpected(Error{Failure::bad_length, "the server sent an unusable Content-Length (\"" +
                                                              t.head.header("content-length").value_or("") +
                                                              "\") for url (" + t.head.effective_url + ")"});
    if (t.aborted) return std::unexpected(Error{Failure::aborted, "the transfer was stopped by its receiver"});
    if (t.timed_out)
        return std::unexpected(
            Error{Failure::timeout,
                  "no data received for " + std::to_string(options.read_timeout_ms) + " ms: operation timed out"});
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && https_only && !t.location.empty())
        return std::unexpected(Error{Failure::insecure_redirect,
                                     "refused a redirect from https to a non-https address (" + t.location + ")"});
    if (rc == CURLE_OPERATION_TIMEDOUT && options.total_timeout_ms > 0 &&
        std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(options.total_timeout_ms))
        return std::unexpected(Error{Failure::timeout, "the transfer did not end within " +
                                                           std::to_string(options.total_timeout_ms) +
                                                           " ms: operation timed out"});
    if (rc != CURLE_OK) {
        std::string message = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
        return std::unexpected(Error{failure_of(rc), std::move(message)});
    }
    if (!t.head_delivered) {
        // A response without a body (or a redirect without a target).
        if (t.head.status == 0) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.head.status);
        if (!t.deliver_head()) {
            if (t.status_failed) return std::unexpected(Error{Failure::status, t.status_message(), t.head.status});
            if (t.bad_length)
                return std::unexpected(Error{Failure::bad_length, "the server sent an unusable Content-Length"});
            return std::unexpected(Error{Failure::aborted, "the transfer was stopped by its receiver"});
        }
    }
    return std::move(t.head);
}

}  // namespace zelk::http
