// libcurl behind zelk::http::BodyReader: one easy handle per request, driven
// through a multi handle of its own on the caller's thread, so the body is
// taken only as fast as the caller reads it (the write callback pauses the
// transfer while a piece is waiting to be read). The response head is parsed
// from the header callback.
#include "common/http_get.hpp"

#include "common/text.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace zelk::http {

namespace {

bool global_init() {
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

// The redirects that are followed; any other 3xx is a final answer (and fails).
bool is_followed_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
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
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

std::unexpected<Error> cannot_start() { return std::unexpected(Error{Failure::other, "the HTTP client cannot start"}); }

}  // namespace

struct BodyReader::State {
    // Declared first, so the easy handle is removed from the multi handle
    // (in the destructor) before either is cleaned up.
    std::unique_ptr<CURLM, MultiDeleter> multi;
    std::unique_ptr<CURL, EasyDeleter> easy;
    bool added = false;

    Options options;
    std::string url;
    bool https_only = false;
    std::chrono::steady_clock::time_point started;
    char errbuf[CURL_ERROR_SIZE] = {};

    Head head;
    std::string reason;
    bool head_delivered = false;
    bool status_failed = false;
    bool bad_length = false;
    std::string location;  // the Location of the last redirect seen

    // The read time-out: its clock runs from the last byte that arrived, and
    // only while a connection is up.
    bool connected = false;
    bool timed_out = false;
    std::chrono::steady_clock::duration read_timeout{};
    std::chrono::steady_clock::time_point last_activity{};

    // Body bytes taken from the client and not yet handed out.
    std::vector<std::uint8_t> pending;
    std::size_t handed_out = 0;
    bool paused = false;

    bool done = false;
    std::optional<Error> failure;  // once done: how the transfer failed

    ~State() {
        if (added) curl_multi_remove_handle(multi.get(), easy.get());
    }

    void touch() { last_activity = std::chrono::steady_clock::now(); }

    std::string current_url() const {
        char* effective = nullptr;
        if (curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
            return effective;
        return {};
    }

    // The head of the final response is complete: fail on a status that is
    // no answer to save or on an unusable length. False stops the transfer.
    bool deliver_head() {
        head_delivered = true;
        head.effective_url = current_url();
        if (head.status >= 300) {
            status_failed = true;
            return false;
        }
        if (head.content_length_unusable()) {
            bad_length = true;
            return false;
        }
        return true;
    }

    std::string status_message() const {
        std::string text = "HTTP status " + std::to_string(head.status);
        if (!reason.empty()) text += " " + reason;
        return text + " for url (" + head.effective_url + ")";
    }

    // The transfer has ended with `rc`: how it failed, if it did.
    std::optional<Error> outcome(CURLcode rc) {
        if (status_failed) return Error{Failure::status, status_message(), head.status};
        if (bad_length)
            return Error{Failure::bad_length, "the server sent an unusable Content-Length (\"" +
                                                  head.header("content-length").value_or("") + "\") for url (" +
                                                  head.effective_url + ")"};
        if (timed_out)
            return Error{Failure::timeout, "no data received for " + std::to_string(options.read_timeout_ms) +
                                               " ms: operation timed out"};
        if (rc == CURLE_UNSUPPORTED_PROTOCOL && https_only && !location.empty())
            return Error{Failure::insecure_redirect,
                         "refused a redirect from https to a non-https address (" + location + ")"};
        if (rc == CURLE_OPERATION_TIMEDOUT && options.total_timeout_ms > 0 &&
            std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(options.total_timeout_ms))
            return Error{Failure::timeout, "the transfer did not end within " +
                                               std::to_string(options.total_timeout_ms) + " ms: operation timed out"};
        if (rc != CURLE_OK) {
            std::string message = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
            while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
            return Error{failure_of(rc), std::move(message)};
        }
        if (!head_delivered) {
            // A response without a body.
            if (head.status == 0) curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &head.status);
            if (!deliver_head()) return outcome(CURLE_OK);
        }
        return std::nullopt;
    }

    // Lets the client run until something happened: data, the head, the end.
    void pump() {
        int running = 0;
        curl_multi_perform(multi.get(), &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
            if (message->msg != CURLMSG_DONE || message->easy_handle != easy.get()) continue;
            done = true;
            failure = outcome(message->data.result);
        }
        if (!done && running == 0) {
            // Cannot happen with one handle that has not reported its end.
            done = true;
            failure = Error{Failure::other, "the transfer ended without a result"};
        }
    }

    // Waits for activity on the transfer, at most about a second, so the
    // progress callback (and with it the read time-out) runs that often.
    void wait() { curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr); }
};

namespace {

using State = BodyReader::State;

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<State*>(user);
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
        if (is_followed_redirect(status) && t.head.header("location")) {
            t.location = *t.head.header("location");
            // curl follows it; the next connection's set-up is under the
            // connect time-out, and the read clock starts once it is up.
            t.connected = false;
            return len;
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
    auto& t = *static_cast<State*>(user);
    const size_t len = size * count;
    t.touch();
    if (!t.head_delivered) {
        long status = 0;
        curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
        if (t.head.status == 0) t.head.status = status;
        if (!t.deliver_head()) return 0;
    }
    if (len == 0) return 0;
    // The piece before this one has not been read yet: curl keeps this one
    // and hands it over again once the transfer is resumed.
    if (t.handed_out < t.pending.size()) {
        t.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    t.pending.assign(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + len);
    t.handed_out = 0;
    return len;
}

// A connection is up (name look-up, TCP and TLS done): the read clock starts.
// Runs again for the connection of each followed redirect.
int on_connected(void* user, char*, char*, int, int) {
    auto& t = *static_cast<State*>(user);
    t.connected = true;
    t.touch();
    return CURL_PREREQFUNC_OK;
}

// The read time-out: the transfer ends once nothing has arrived for that long
// since the connection was up; connecting has a time-out of its own.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<State*>(user);
    if (!t.connected || t.paused) return 0;
    if (std::chrono::steady_clock::now() - t.last_activity < t.read_timeout) return 0;
    t.timed_out = true;
    return 1;
}

}  // namespace

BodyReader::BodyReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
BodyReader::BodyReader(BodyReader&& other) noexcept = default;
BodyReader& BodyReader::operator=(BodyReader&& other) noexcept = default;
BodyReader::~BodyReader() = default;

const Head& BodyReader::head() const { return state_->head; }

std::expected<BodyReader, Error> BodyReader::open(const std::string& url, const Options& options) {
    if (!global_init()) return cannot_start();
    auto state = std::make_unique<State>();
    State& t = *state;
    t.multi.reset(curl_multi_init());
    t.easy.reset(curl_easy_init());
    if (!t.multi || !t.easy) return cannot_start();
    CURL* c = t.easy.get();

    t.options = options;
    t.url = url;
    t.https_only = options.keep_https && std::string_view(url).starts_with("https://");
    t.read_timeout = std::chrono::milliseconds(std::max(1L, options.read_timeout_ms));
    curl_easy_setopt(c, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, t.https_only ? "https" : "http,https");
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
    if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, t.options.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, long(kMaxChunk));
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

    if (curl_multi_add_handle(t.multi.get(), c) != CURLM_OK) return cannot_start();
    t.added = true;
    t.started = std::chrono::steady_clock::now();
    // Until the head of the final response is in. A failure after that is
    // the body's, and read() reports it once the bytes before it are read.
    for (;;) {
        t.pump();
        if (t.head_delivered && !t.status_failed && !t.bad_length) break;
        if (t.done) {
            if (t.failure) return std::unexpected(*t.failure);
            break;
        }
        t.wait();
    }
    return BodyReader(std::move(state));
}

std::expected<std::span<const std::uint8_t>, Error> BodyReader::read() {
    State& t = *state_;
    if (t.handed_out >= t.pending.size() && !t.pending.empty()) {
        t.pending.clear();
        t.handed_out = 0;
    }
    for (;;) {
        if (t.handed_out < t.pending.size()) {
            const std::size_t n = std::min(kMaxChunk, t.pending.size() - t.handed_out);
            const std::span<const std::uint8_t> piece(t.pending.data() + t.handed_out, n);
            t.handed_out += n;
            return piece;
        }
        if (t.done) {
            if (t.failure) return std::unexpected(*t.failure);
            return std::span<const std::uint8_t>{};
        }
        if (t.paused) {
            // The time spent by the reader is not time without data.
            t.paused = false;
            t.touch();
            curl_easy_pause(t.easy.get(), CURLPAUSE_CONT);  // may hand over the kept piece at once
            continue;
        }
        t.pump();
        if (t.handed_out >= t.pending.size() && !t.done) t.wait();
    }
}

}  // namespace zelk::http
