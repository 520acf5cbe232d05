#pragma once
// A small HTTP client over libcurl: one request in, status and body (or a transport error) out.
// One HttpClient may be used from many threads at once; finished connections are kept for
// reuse, and TLS peers are verified against the system trust store.

#include "platform/http/HttpError.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace virerud::http {

// Answers of the back end and the peers are small; a server sending more is refused rather than
// held in memory.
inline constexpr std::size_t kDefaultMaxBodyBytes = 8 * 1024 * 1024;

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string method = "GET";  // GET may carry a body too
    std::string url;             // http:// or https:// only
    std::vector<HttpHeader> headers;
    std::string body;
    std::chrono::milliseconds timeout{0};  // whole exchange; 0 = no limit
    std::chrono::milliseconds connectTimeout{0};  // 0 = libcurl's default
    // A transfer slower than lowSpeedBytes per second for lowSpeedTime is given up (TimedOut);
    // a stalled download then ends without a whole-exchange limit that a big file would hit.
    long lowSpeedBytes = 0;
    std::chrono::seconds lowSpeedTime{0};
    // A longer body fails with BodyRejected; 0 = kDefaultMaxBodyBytes for a body collected in
    // the response, no limit for one handed to bodySink.
    std::size_t maxBodyBytes = 0;
    // Set: the body is handed over piece by piece instead of collected in the response;
    // returning false ends the transfer with BodyRejected.
    std::function<bool(std::string_view)> bodySink;
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

using HttpResult = std::expected<HttpResponse, HttpError>;

class HttpClient {
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    HttpResult Perform(const HttpRequest& request);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Checks that url is an absolute http(s) URL with a host, without sending anything.
std::expected<void, HttpError> ValidateUrl(std::string_view url);

// "scheme://host:port" of an http(s) URL, lower case, with the scheme's default port filled in,
// so that two spellings of one server compare equal; empty for anything else.
std::string UrlOrigin(std::string_view url);

// Percent-encodes one path segment, so that a value cannot add segments or a query.
std::string PathEscape(std::string_view segment);

}  // namespace virerud::http
