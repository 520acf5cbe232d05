#include "platform/http/HttpClient.hpp"

#include "platform/http/CurlHandles.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include <sys/socket.h>

namespace virerud::http {

namespace {

using detail::EasyHandle;
using detail::Slist;

bool IsTokenChar(unsigned char c) {
    return std::isalnum(c) != 0 || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A header whose name is not a token or whose value holds a line break would let a value
// (a token from a server, say) inject headers of its own.
std::expected<void, HttpError> ValidateHeader(const HttpHeader& h) {
    // all_of is true for an empty range, so the empty name needs its own test.
    const bool nameOk = !h.name.empty() && std::all_of(h.name.begin(), h.name.end(),
                                                       [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
    // The explicit length 3 keeps the NUL in the set; a NUL in a value would cut the line short at
    // c_str() below.
    const bool valueOk = h.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
    if (nameOk && valueOk) return {};
    return std::unexpected(HttpError(HttpErrorKind::InvalidRequest, fmt::format("invalid header field \"{}\"", h.name)));
}

std::expected<Slist, HttpError> BuildHeaders(const std::vector<HttpHeader>& headers) {
    curl_slist* list = nullptr;
    // libcurl would otherwise hold back a larger body for a "100 Continue" round trip.
    list = curl_slist_append(list, "Expect:");
    Slist owned(list);
    for (const auto& h : headers) {
        if (auto ok = ValidateHeader(h); !ok) return std::unexpected(ok.error());
        // "Name;" is libcurl's way of sending a header with an empty value.
        const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        // On failure libcurl returns null and leaves the old list as it was, still freed by its
        // owner.
        curl_slist* grown = curl_slist_append(owned.get(), line.c_str());
        if (grown == nullptr) return std::unexpected(HttpError(HttpErrorKind::InvalidRequest, "out of memory"));
        // Appending to a non-empty list returns the same head, so a reset without this release
        // would free the list just extended.
        owned.release();
        owned.reset(grown);
    }
    return owned;
}

// What AppendBody needs during one transfer. It holds references, so the request and the response
// body must outlive the transfer.
struct BodyTarget {
    const HttpRequest& request;
    std::string& body;
    std::size_t limit = 0;  // 0 = none
    std::size_t received = 0;
};

// An explicit limit wins. Without one, a body collected in memory gets the default cap, and a body
// streamed to a sink has none.
std::size_t BodyLimit(const HttpRequest& request) {
    if (request.maxBodyBytes != 0) return request.maxBodyBytes;
    return request.bodySink ? 0 : kDefaultMaxBodyBytes;
}

// The write callback: returning fewer bytes than it was given makes libcurl stop with
// CURLE_WRITE_ERROR, which KindOf reports as BodyRejected.
std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* target) {
    auto& t = *static_cast<BodyTarget*>(target);
    const std::size_t n = size * count;
    // Counted before delivery: with a limit of 10 and two chunks of 6, the first is delivered and
    // the second, making 12, is refused whole. This also catches bodies sent without a declared
    // length.
    t.received += n;
    if (t.limit != 0 && t.received > t.limit) return 0;
    if (t.request.bodySink) return t.request.bodySink(std::string_view(data, n)) ? n : 0;
    t.body.append(data, n);
    return n;
}

// libcurl opens its sockets without close-on-exec: a command started while a transfer runs
// would hold the connection.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

HttpErrorKind KindOf(CURLcode code) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return HttpErrorKind::TimedOut;
    // The first code comes from AppendBody refusing a chunk, the second from the declared length
    // exceeding CURLOPT_MAXFILESIZE_LARGE.
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED: return HttpErrorKind::BodyRejected;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT: return HttpErrorKind::InvalidRequest;
    default: return HttpErrorKind::Transport;
    }
}

// Sets options and keeps the first failure: an option that did not take (TLS verification, a
// limit) must not leave a transfer running without it.
class Options {
public:
    explicit Options(CURL* h) : h_(h) {}
    template <class V>
    Options& Set(CURLoption option, V value) {
        const CURLcode rc = curl_easy_setopt(h_, option, value);
        // Later options are still set after a failure, but the first code and its option number
        // are kept for the error text. Perform must look at First() before it starts the transfer.
        if (rc != CURLE_OK && first_ == CURLE_OK) {
            first_ = rc;
            failedOption_ = option;
        }
        return *this;
    }
    CURLcode First() const { return first_; }
    int FailedOption() const { return static_cast<int>(failedOption_); }

private:
    CURL* h_;
    CURLcode first_ = CURLE_OK;
    CURLoption failedOption_{};
};

}  // namespace

struct HttpClient::Impl {
    detail::ShareHandle share;  // declared first: the pooled handles must go before it
    detail::HandlePool pool;
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}
HttpClient::~HttpClient() = default;

HttpResult HttpClient::Perform(const HttpRequest& request) {
    const auto fail = [&](HttpErrorKind kind, std::string_view detail) {
        return std::unexpected(HttpError(kind, fmt::format("{} \"{}\": {}", request.method, request.url, detail)));
    };
    if (auto ok = ValidateUrl(request.url); !ok) return std::unexpected(ok.error());
    if (request.method.empty() ||
        !std::all_of(request.method.begin(), request.method.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); }))
        return fail(HttpErrorKind::InvalidRequest, "invalid method");
    auto headers = BuildHeaders(request.headers);
    if (!headers) return fail(HttpErrorKind::InvalidRequest, headers.error().text);

    EasyHandle handle = impl_->pool.Take();
    if (!handle) return fail(HttpErrorKind::InvalidRequest, "cannot create a transfer handle");
    CURL* h = handle.get();

    HttpResponse response;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    BodyTarget target{request, response.body, BodyLimit(request)};
    Options o(h);
    o.Set(CURLOPT_URL, request.url.c_str())
        .Set(CURLOPT_PROTOCOLS_STR, "http,https")
        .Set(CURLOPT_NOSIGNAL, 1L)  // no SIGALRM across threads
        .Set(CURLOPT_SSL_VERIFYPEER, 1L)
        .Set(CURLOPT_SSL_VERIFYHOST, 2L)
        .Set(CURLOPT_ERRORBUFFER, errorBuffer)
        .Set(CURLOPT_HTTPHEADER, headers->get())
        .Set(CURLOPT_WRITEFUNCTION, &AppendBody)
        .Set(CURLOPT_WRITEDATA, &target)
        .Set(CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
    if (impl_->share.get() != nullptr) o.Set(CURLOPT_SHARE, impl_->share.get());
    // Pooled handles keep options of earlier requests: set every limit, zero included.
    o.Set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()))
        .Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()))
        .Set(CURLOPT_LOW_SPEED_LIMIT, request.lowSpeedBytes)
        .Set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.lowSpeedTime.count()))
        // A declared length over the limit is refused before any of the body is read.
        .Set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(target.limit));

    if (request.method == "GET" && request.body.empty()) {
        o.Set(CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        o.Set(CURLOPT_NOBODY, 1L);
    } else {
        o.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()))
            .Set(CURLOPT_POSTFIELDS, request.body.data());
        if (request.method != "POST") o.Set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (o.First() != CURLE_OK)
        return fail(HttpErrorKind::InvalidRequest,
                    fmt::format("option {} not accepted: {}", o.FailedOption(), curl_easy_strerror(o.First())));

    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        std::string detail = curl_easy_strerror(code);
        if (errorBuffer[0] != '\0') detail += fmt::format(" ({})", errorBuffer);
        // A handle that failed may hold a broken connection; let it go rather than pool it.
        return fail(KindOf(code), detail);
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    impl_->pool.Give(std::move(handle));
    return response;
}

std::string UrlOrigin(std::string_view url) {
    if (!ValidateUrl(url)) return {};
    CURLU* u = curl_url();
    if (u == nullptr) return {};
    const std::string owned(url);
    std::string origin;
    if (curl_url_set(u, CURLUPART_URL, owned.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
            origin = fmt::format("{}://{}:{}", scheme, host, port);
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    std::transform(origin.begin(), origin.end(), origin.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return origin;
}

// Checks the text for forbidden characters first, then lets libcurl's own parser judge the syntax,
// and finally requires http or https and a host.
std::expected<void, HttpError> ValidateUrl(std::string_view url) {
    const auto invalid = [&](std::string_view why) {
        return std::unexpected(HttpError(HttpErrorKind::InvalidRequest, fmt::format("invalid URL \"{}\": {}", url, why)));
    };
    if (url.empty()) return invalid("empty");
    // The length 4 includes the NUL, which would otherwise end the C string early and hide the
    // rest of the URL from the parser.
    if (url.find_first_of(std::string_view("\r\n\0 ", 4)) != std::string_view::npos) return invalid("forbidden character");
    detail::EnsureCurlGlobal();
    CURLU* u = curl_url();
    if (u == nullptr) return invalid("out of memory");
    // A string_view need not end in NUL, but curl_url_set expects a C string.
    const std::string owned(url);
    std::expected<void, HttpError> result;
    // With no flags libcurl does not guess a scheme, so "example.com/x" fails here.
    if (const CURLUcode rc = curl_url_set(u, CURLUPART_URL, owned.c_str(), 0); rc != CURLUE_OK) {
        result = invalid(curl_url_strerror(rc));
    } else {
        char* scheme = nullptr;
        char* host = nullptr;
        // Both parts are allocated by libcurl and stay null when missing; the checks below allow
        // for that.
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
        curl_url_get(u, CURLUPART_HOST, &host, 0);
        const std::string_view s = scheme ? scheme : "";
        if (s != "http" && s != "https") result = invalid("scheme must be http or https");
        else if (host == nullptr || *host == '\0') result = invalid("no host");
        // Freed only after the last use of s and host, which point into this memory. The error
        // text is already a copy.
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(u);
    return result;
}

// Escapes one path segment, slashes included: "a/b c" becomes "a%2Fb%20c". A whole path passed
// here would lose its separators.
std::string PathEscape(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    for (const char ch : segment) {
        // A plain char may be negative, which isalnum does not accept and which would not print as
        // two hex digits. Multi-byte characters are escaped byte by byte.
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') out += ch;
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

}  // namespace virerud::http
