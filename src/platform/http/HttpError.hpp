#pragma once
// The failure of one HTTP exchange. Its kind tells a caller whether the request never left
// (malformed URL or header), the exchange failed on the way, or the time limit ran out.

#include <string>
#include <utility>

namespace virerud::http {

enum class HttpErrorKind {
    InvalidRequest,  // nothing was sent
    Transport,       // connect, TLS, send or receive failed
    TimedOut,        // the time limit was reached or the transfer stalled
    BodyRejected,    // the body was too long or its receiver refused it
};

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Transport;
    std::string text;

    HttpError() = default;
    HttpError(HttpErrorKind k, std::string t) : kind(k), text(std::move(t)) {}
    const std::string& message() const { return text; }
};

}  // namespace virerud::http
