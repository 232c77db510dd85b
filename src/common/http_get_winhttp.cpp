// WinHTTP behind zelk::http::get: one session per call, synchronous. The
// redirects are followed here rather than by WinHTTP, so that the limit,
// the allowed schemes and the effective address are ours to decide.
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "common/errno_text.hpp"
#include "common/http_get.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"

namespace zelk::http {

namespace {

// The text WinHTTP (or the system) keeps for an error code.
std::string error_text(DWORD code) {
    // Codes in WinHTTP's own range are looked up in winhttp.dll's message table first, then in the
    // system's, then a fixed phrase is used, so the result is never empty and always ends with the
    // number, as in "... (error N)".
    std::string text;
    if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST)
        text = windows_error_text(code, GetModuleHandleW(L"winhttp.dll"));
    if (text.empty()) text = windows_error_text(code);
    if (text.empty()) text = "WinHTTP error";
    return text + " (error " + std::to_string(code) + ")";
}

// Lets a unique_ptr close a session, connection or request handle with WinHttpCloseHandle on reset
// or destruction; the pointee is void because HINTERNET is a void pointer.
struct InternetDeleter {
    void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using Internet = std::unique_ptr<void, InternetDeleter>;

// The pieces of an http or https address.
struct Address {
    // Chooses WINHTTP_FLAG_SECURE when the request is opened and turns on the certificate handling
    // for Options::ca_file.
    bool https = false;
    std::wstring host;
    // As WinHttpCrackUrl gives it, which is the scheme's default port when the address names none.
    INTERNET_PORT port = 0;
    std::wstring path;  // path and query, never empty
};

std::optional<Address> crack(const std::string& url) {
    const std::wstring wide = utf8_to_utf16(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // A length of -1 asks WinHttpCrackUrl for pointers into `wide` with their lengths instead of
    // copies; the assign calls below copy each piece so the Address outlives `wide`.
    parts.dwSchemeLength = DWORD(-1);
    parts.dwHostNameLength = DWORD(-1);
    parts.dwUrlPathLength = DWORD(-1);
    parts.dwExtraInfoLength = DWORD(-1);
    // Empty input, an address WinHttpCrackUrl rejects, a scheme other than http or https, an IDN
    // conversion that fails and an empty host all give nullopt.
    if (wide.empty() || !WinHttpCrackUrl(wide.c_str(), DWORD(wide.size()), 0, &parts)) return std::nullopt;
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) return std::nullopt;
    Address a;
    a.https = parts.nScheme == INTERNET_SCHEME_HTTPS;
    a.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    a.port = parts.nPort;
    // WinHttpConnect takes only ASCII host names: an international one goes
    // in its ASCII (Punycode) form, as every client sends it.
    if (std::any_of(a.host.begin(), a.host.end(), [](wchar_t c) { return c > 0x7F; })) {
        // First call with no buffer returns the needed length n; the second must then write
        // exactly n characters, or the address is rejected.
        const int n = IdnToAscii(0, a.host.data(), int(a.host.size()), nullptr, 0);
        if (n <= 0) return std::nullopt;
        std::wstring ascii(std::size_t(n), L'\0');
        if (IdnToAscii(0, a.host.data(), int(a.host.size()), ascii.data(), n) != n) return std::nullopt;
        a.host = std::move(ascii);
    }
    a.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    // The fragment never goes to the server.
    std::wstring extra(parts.lpszExtraInfo ? parts.lpszExtraInfo : L"", parts.dwExtraInfoLength);
    if (const auto hash = extra.find(L'#'); hash != std::wstring::npos) extra.resize(hash);
    a.path += extra;
    if (a.path.empty() || a.path.front() != L'/') a.path.insert(a.path.begin(), L'/');
    if (a.host.empty()) return std::nullopt;
    return a;
}

std::string scheme_of(std::string_view url) {
    const auto colon = url.find(':');
    return colon == std::string_view::npos ? std::string() : ascii_lower(url.substr(0, colon));
}

// The target of a redirect, resolved against the address it came from.
std::string resolve_location(const std::string& base, std::string_view location) {
    location = trim_ows(location);
    const auto colon = location.find(':');
    const auto slash = location.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))
        return std::string(location);
    const std::string scheme = scheme_of(base);
    const std::size_t authority = base.find("//");
    // A base with no "//" has no origin to resolve against, so the location goes on unchanged.
    if (authority == std::string::npos) return std::string(location);
    if (location.starts_with("//")) return scheme + ":" + std::string(location);
    // The origin ends where the path, query or fragment begins after the authority, or at the end
    // of the base.
    std::size_t path_start = base.find_first_of("/?#", authority + 2);
    if (path_start == std::string::npos) path_start = base.size();
    const std::string origin = base.substr(0, path_start);
    if (location.starts_with('/')) return origin + std::string(location);
    std::string path = base.substr(path_start);
    path = path.substr(0, path.find_first_of("?#"));
    if (location.starts_with('?')) return origin + (path.empty() ? "/" : path) + std::string(location);
    const auto last = path.rfind('/');
    const std::string folder = last == std::string::npos ? "/" : path.substr(0, last + 1);
    return origin + folder + std::string(location);
}

// The five statuses followed; any other 3xx, such as 300 or 304, is not, and ends in the status
// failure in open().
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The response's status line and headers.
void read_head(HINTERNET request, Head& head, std::string& reason) {
    // The first query has no buffer and only reports the size in bytes; one spare wchar_t is
    // added. If the second query fails, the text is empty and the status comes from the numeric
    // query at the end.
    DWORD size = 0;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                        WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                             WINHTTP_NO_HEADER_INDEX))
        size = 0;
    raw.resize(size / sizeof(wchar_t));
    const std::string text = utf16_to_utf8(raw);

    // The same Head is reused for every hop of a redirect chain, so earlier headers must not
    // survive.
    head.headers.clear();
    head.status = 0;
    reason.clear();
    std::string_view rest = text;
    bool first = true;
    while (!rest.empty()) {
        const auto lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        // "HTTP/1.1 404 Not Found" gives after = "404 Not Found", status 404 from three digits and
        // reason "Not Found" from position 4 on; fewer than three digits leave the status 0.
        if (first) {
            first = false;
            const auto sp = line.find(' ');
            if (sp != std::string_view::npos) {
                std::string_view after = line.substr(sp + 1);
                long status = 0;
                std::size_t i = 0;
                for (; i < after.size() && i < 3 && after[i] >= '0' && after[i] <= '9'; ++i)
                    status = status * 10 + (after[i] - '0');
                head.status = i == 3 ? status : 0;
                if (after.size() > 4) reason = std::string(trim_ows(after.substr(4)));
            }
            continue;
        }
        // Blank lines, such as the one that ends the header block, carry nothing.
        if (line.empty()) continue;
        // A line starting with a space or tab continues the previous header's value, joined with
        // one space; with no previous header it falls through and is read as a header of its own.
        if ((line.front() == ' ' || line.front() == '\t') && !head.headers.empty()) {
            auto& value = head.headers.back().second;  // obsolete line folding
            value += ' ';
            value += trim_ows(line);
            continue;
        }
        // Names are stored lower-cased and trimmed, and repeated names stay as separate entries in
        // their order; a line without a colon is dropped.
        const auto colon = line.find(':');
        if (colon != std::string_view::npos)
            head.headers.emplace_back(ascii_lower(trim_ows(line.substr(0, colon))),
                                      std::string(trim_ows(line.substr(colon + 1))));
    }
    // When the status line could not be read, WinHTTP's own number for the status is used.
    if (head.status == 0) {
        DWORD status = 0, length = sizeof status;
        if (WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                WINHTTP_HEADER_NAME_BY_INDEX, &status, &length, WINHTTP_NO_HEADER_INDEX))
            head.status = long(status);
    }
}

// Sorts a WinHTTP or socket error code into the Failure kinds; every code not listed is
// Failure::other.
Failure failure_of(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_CANNOT_CONNECT:
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        case ERROR_WINHTTP_CONNECTION_ERROR: return Failure::connect;
        case ERROR_WINHTTP_TIMEOUT:
        case WSAETIMEDOUT:  // what Wine reports for a receive that timed out
            return Failure::timeout;
        default: return Failure::other;
    }
}

// The status stays 0 except for failures caused by an HTTP status.
std::unexpected<Error> fail(Failure kind, std::string message, long status = 0) {
    return std::unexpected(Error{kind, std::move(message), status});
}

// ---- a trust store of one's own (Options::ca_file) -------------------------------------

struct StoreCloser {
    void operator()(HCERTSTORE s) const { CertCloseStore(s, 0); }
};
using Store = std::unique_ptr<void, StoreCloser>;

// The certificates of a PEM file in a memory store; nothing when the file
// holds none or cannot be read.
Store load_ca_file(const std::string& path) {
    // The UTF-16 path lets non-ASCII file names open on Windows; a file that cannot be read gives
    // empty text, hence no certificates and a null store.
    std::ifstream in(std::filesystem::path(utf8_to_utf16(path)), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Store store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    if (!store) return nullptr;
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----", kEnd = "-----END CERTIFICATE-----";
    int added = 0;
    // Each BEGIN marker starts a block ending at the next END marker; the search resumes just
    // after this BEGIN, and a BEGIN with no END after it ends the loop.
    for (std::size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at + 1)) {
        const std::size_t end = text.find(kEnd, at);
        if (end == std::string::npos) break;
        // The block keeps both markers, which CRYPT_STRING_BASE64HEADER needs.
        const std::string block = text.substr(at, end + kEnd.size() - at);
        DWORD size = 0;
        // The same two-call pattern: size first, then the decoding; a block that fails either way
        // is skipped rather than failing the file.
        if (!CryptStringToBinaryA(block.data(), DWORD(block.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                                  nullptr))
            continue;
        std::vector<BYTE> der(size);
        if (!CryptStringToBinaryA(block.data(), DWORD(block.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                                  nullptr, nullptr))
            continue;
        if (CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), size,
                                             CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
            ++added;
    }
    // A store with no certificate counts as a failure, which open() reports as a certificate-file
    // error.
    return added > 0 ? std::move(store) : nullptr;
}

// With a trust store of one's own, WinHTTP is told to accept a root it does
// not know, and the server's certificate must then chain to one of the
// store's certificates, with no fault but that root being unknown to the
// system. WinHTTP still checks the name and the dates.
bool chains_to(HINTERNET request, HCERTSTORE cas) {
    // The server's certificate is available once WinHttpSendRequest has finished the handshake;
    // open() calls this only after a successful send.
    PCCERT_CONTEXT cert = nullptr;
    DWORD size = sizeof cert;
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || !cert) return false;
    // Frees the certificate context on every return below.
    std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)> owned(cert, CertFreeCertificateContext);
    Store pool(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    if (!pool || !CertAddStoreToCollection(pool.get(), cas, 0, 0)) return false;
    // The certificates the server sent with its own, usually intermediates, join the pool so the
    // chain can reach a root in `cas`.
    if (cert->hCertStore) CertAddStoreToCollection(pool.get(), cert->hCertStore, 0, 0);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // Builds the chain with the default engine and the pool as extra store; the root of the first
    // simple chain must then be one of `cas` itself, compared as a whole certificate.
    if (!CertGetCertificateChain(nullptr, cert, nullptr, pool.get(), &para, 0, nullptr, &chain) || !chain) return false;
    std::unique_ptr<const CERT_CHAIN_CONTEXT, decltype(&CertFreeCertificateChain)> held(chain,
                                                                                        CertFreeCertificateChain);
    if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) return false;
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    const PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    PCCERT_CONTEXT ours = CertFindCertificateInStore(cas, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, root, nullptr);
    if (!ours) return false;
    CertFreeCertificateContext(ours);
    // An own root is not in the system's trust, so that flag is expected; the two revocation flags
    // are tolerated too. Any other error, such as an expired or badly signed certificate, gives
    // false.
    constexpr DWORD kAllowed =
        CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
    return (chain->TrustStatus.dwErrorStatus & ~kAllowed) == 0;
}

using Clock = std::chrono::steady_clock;

// The limit on the whole transfer (Options::total_timeout_ms), if any.
class Deadline {
public:
    // A total of zero or less means no limit: passed() is then never true and cap() returns its
    // argument. The clock starts at construction, so every hop and every body read draw on one
    // budget.
    explicit Deadline(long total_ms)
        : total_ms_(total_ms), end_(Clock::now() + std::chrono::milliseconds(std::max(0L, total_ms))) {}
    bool passed() const { return total_ms_ > 0 && Clock::now() >= end_; }
    // `wait_ms`, shortened to what is left of the whole transfer (at least 1 ms).
    int cap(int wait_ms) const {
        if (total_ms_ <= 0) return wait_ms;
        // Example: a wait of 30000 ms with 1200 ms left gives 1200; with the end already past, 1.
        // Callers pass at least 1, which clamp needs for its bounds to be in order.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()).count();
        return int(std::clamp<long long>(left, 1, wait_ms));
    }
    std::unexpected<Error> failure() const {
        return fail(Failure::timeout,
                    "the transfer did not end within " + std::to_string(total_ms_) + " ms: operation timed out");
    }

private:
    long total_ms_;
    Clock::time_point end_;
};

}  // namespace

// One transfer between open() and the end of its body. The handles are
// closed in the reverse order of their members: request, connection, session.
struct BodyReader::State {
    // The deadline starts when open() builds the state. own_cas, declared before the handles, is
    // destroyed after all of them.
    explicit State(const Options& o) : options(o), deadline(o.total_timeout_ms) {}

    // A copy, so read() still has the time-outs after the caller's Options are gone.
    Options options;
    Store own_cas;
    Internet session;
    Internet connection;
    Internet request;
    Deadline deadline;
    Head head;
    // The per-wait receive time-out, at least 1 ms, which read() shortens to what the deadline
    // leaves.
    int read_ms = 0;
    // The valid Content-Length, or empty, in which case the body ends when the server closes it
    // and no byte count is checked.
    std::optional<std::uint64_t> expected;
    std::uint64_t received = 0;
    // kMaxChunk bytes, filled anew by each read(); a span returned by read() points here and is
    // valid only until the next read().
    std::vector<std::uint8_t> buffer;
    // Set after the final zero-byte read; later reads return an empty span again.
    bool ended = false;
    std::optional<Error> failure;  // every read after a failure repeats it

    // Keeps a copy of the error so that every later read() returns the same one.
    std::unexpected<Error> remember(std::unexpected<Error> e) {
        failure = e.error();
        return e;
    }
};

BodyReader::BodyReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here, where State is complete, as unique_ptr<State> requires for its destruction.
BodyReader::BodyReader(BodyReader&& other) noexcept = default;
BodyReader& BodyReader::operator=(BodyReader&& other) noexcept = default;
BodyReader::~BodyReader() = default;

// Needs a reader with state; a moved-from reader has a null state_.
const Head& BodyReader::head() const { return state_->head; }

// Loads the own CAs, opens the session, then per hop cracks the address, connects, opens and sends
// the request, checks the chain, receives and reads the head, and either follows a redirect or
// stops. Success leaves the reader at the start of the body; any failure destroys the state and
// closes its handles.
std::expected<BodyReader, Error> BodyReader::open(const std::string& url, const Options& options) {
    auto state = std::make_unique<State>(options);
    State& s = *state;
    Store& own_cas = s.own_cas;
    Internet& session = s.session;
    // Without ca_file only the system's trust applies.
    if (!options.ca_file.empty()) {
        own_cas = load_ca_file(options.ca_file);
        if (!own_cas) return fail(Failure::other, "error setting certificate file: " + options.ca_file);
    }

    const std::wstring agent = utf8_to_utf16(kUserAgent);
    // Automatic proxy discovery first; if the session cannot open that way, the default proxy
    // setting is tried.
    session.reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session)
        session.reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return fail(Failure::other, "the HTTP client cannot start: " + error_text(GetLastError()));
    // Zero or negative options become 1 ms before they reach WinHTTP.
    const int connect_ms = int(std::max(1L, options.connect_timeout_ms));
    const int read_ms = s.read_ms = int(std::max(1L, options.read_timeout_ms));
    // Name resolution is part of connecting; sending and each wait for data
    // have the read time-out.
    WinHttpSetTimeouts(session.get(), connect_ms, connect_ms, read_ms, read_ms);

    const Deadline& deadline = s.deadline;
    const bool https_only = options.keep_https && url.starts_with("https://");
    std::string current = url;
    // Counts the redirects already followed; the loop ends only by a return.
    for (int redirects = 0;; ++redirects) {
        if (deadline.passed()) return deadline.failure();
        const auto address = crack(current);
        if (!address) {
            const std::string scheme = scheme_of(current);
            if (!scheme.empty() && scheme != "http" && scheme != "https")
                return fail(Failure::other, "Protocol \"" + scheme + "\" not supported");
            return fail(Failure::other, "URL rejected: Malformed input to a URL function");
        }
        // The old request belongs to the old connection, so it is closed before that connection is
        // replaced.
        s.request.reset();
        s.connection.reset(WinHttpConnect(session.get(), address->host.c_str(), address->port, 0));
        Internet& connection = s.connection;
        if (!connection) {
            const DWORD code = GetLastError();
            return fail(failure_of(code), error_text(code));
        }
        // "Accept: */*", as the other build's client sends.
        LPCWSTR accept_types[] = {L"*/*", nullptr};
        s.request.reset(WinHttpOpenRequest(connection.get(), L"GET", address->path.c_str(), nullptr,
                                           WINHTTP_NO_REFERER, accept_types,
                                           address->https ? WINHTTP_FLAG_SECURE : 0));
        Internet& request = s.request;
        if (!request) {
            const DWORD code = GetLastError();
            return fail(failure_of(code), error_text(code));
        }
        // With redirects off, each 3xx comes back to this loop; with cookies off, no cookie from
        // one hop goes to the next.
        DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
        DWORD no_cookies = WINHTTP_DISABLE_COOKIES;
        WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_cookies, sizeof no_cookies);
        // Only for https with an own store: the system's root check is switched off and chains_to
        // takes its place.
        if (own_cas && address->https) {
            DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
            WinHttpSetOption(request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
        }
        // Each wait ends by the deadline of the whole transfer at the latest.
        WinHttpSetTimeouts(request.get(), deadline.cap(connect_ms), deadline.cap(connect_ms), deadline.cap(read_ms),
                           deadline.cap(read_ms));

        const bool sent =
            WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0);
        // Nothing of the answer is read from a server the store does not vouch for.
        if (sent && own_cas && address->https && !chains_to(request.get(), own_cas.get()))
            return fail(Failure::other,
                        "SSL peer certificate or SSH remote key was not OK: the certificate does not "
                        "chain to the given certificate file");
        // GetLastError is read at once, before other calls can change it; a passed deadline takes
        // precedence over the per-wait time-out in the message.
        if (!sent || !WinHttpReceiveResponse(request.get(), nullptr)) {
            const DWORD code = GetLastError();
            if (deadline.passed()) return deadline.failure();
            if (failure_of(code) == Failure::timeout)
                return fail(Failure::timeout, "no answer within the time-out: " + error_text(code));
            return fail(failure_of(code), error_text(code));
        }

        Head& head = s.head;
        std::string reason;
        read_head(request.get(), head, reason);
        // Records the address that gave this response, the last one after redirects.
        head.effective_url = current;
        if (is_redirect(head.status)) {
            // A redirect without Location is not followed and fails below as a status.
            if (const auto location = head.header("location")) {
                // With max_redirects 0 the first redirect fails; with 2, the third.
                if (redirects >= options.max_redirects)
                    return fail(Failure::too_many_redirects,
                                "Maximum (" + std::to_string(options.max_redirects) + ") redirects followed");
                std::string target = resolve_location(current, *location);
                // Once on https, a keep_https transfer never leaves it.
                if (https_only && scheme_of(target) != "https")
                    return fail(Failure::insecure_redirect,
                                "refused a redirect from https to a non-https address (" + *location + ")");
                current = std::move(target);
                continue;
            }
        }
        // A redirect that is not followed is no answer to save.
        if (head.status >= 300) {
            std::string text = "HTTP status " + std::to_string(head.status);
            if (!reason.empty()) text += " " + reason;
            return fail(Failure::status, text + " for url (" + current + ")", head.status);
        }
        // Without a usable length the end of the body is unknown: a short
        // body would pass for a complete one.
        if (head.content_length_unusable())
            return fail(Failure::bad_length, "the server sent an unusable Content-Length (\"" +
                                                 head.header("content-length").value_or("") + "\") for url (" +
                                                 current + ")");
        // Checked as usable just above, so empty here means the header is absent.
        s.expected = head.content_length();
        s.buffer.resize(kMaxChunk);
        return BodyReader(std::move(state));
    }
}

// Returns the next piece of the body, or an empty span at its end; a failure is kept and repeated.
// A zero-byte read ends the body, and with a known length it must come only after all expected
// bytes.
std::expected<std::span<const std::uint8_t>, Error> BodyReader::read() {
    State& s = *state_;
    if (s.failure) return std::unexpected(*s.failure);
    if (s.ended) return std::span<const std::uint8_t>{};
    const Deadline& deadline = s.deadline;
    if (deadline.passed()) return s.remember(deadline.failure());
    // Only with a total limit does the receive time-out change per read, shortened to what is
    // left.
    if (s.options.total_timeout_ms > 0) {
        DWORD wait = DWORD(deadline.cap(s.read_ms));
        WinHttpSetOption(s.request.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &wait, sizeof wait);
    }
    DWORD n = 0;
    if (!WinHttpReadData(s.request.get(), s.buffer.data(), DWORD(s.buffer.size()), &n)) {
        const DWORD code = GetLastError();
        if (deadline.passed()) return s.remember(deadline.failure());
        // The message names the configured read time-out, even when the deadline shortened the
        // actual wait.
        if (failure_of(code) == Failure::timeout)
            return s.remember(fail(Failure::timeout, "no data received for " +
                                                         std::to_string(s.options.read_timeout_ms) +
                                                         " ms: operation timed out"));
        // A connection lost in the middle of the body counts as an incomplete body.
        return s.remember(
            fail(code == ERROR_WINHTTP_CONNECTION_ERROR ? Failure::body_incomplete : Failure::other, error_text(code)));
    }
    if (n == 0) {
        if (s.expected && s.received < *s.expected)
            return s.remember(fail(Failure::body_incomplete, "transfer closed with " +
                                                                 std::to_string(*s.expected - s.received) +
                                                                 " bytes remaining to read"));
        s.ended = true;
        return std::span<const std::uint8_t>{};
    }
    // Counted for the length check at the end.
    s.received += n;
    return std::span<const std::uint8_t>(s.buffer.data(), n);
}

}  // namespace zelk::http
