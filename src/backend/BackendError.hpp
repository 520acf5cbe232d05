#pragma once
// How a back-end call failed. Flows decide on the kind and the result code; the text is what the
// log and the display show ("411", "911", "912", or the transport's own words).

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace virerud::backend {

enum class BackendErrorKind {
    Refused,     // the back end answered with a result code other than success
    Unanswered,  // no answer: the connection failed or the time limit ran out
    Malformed,   // an answer came but could not be read, or lacked what the call needs
    NotSent,     // the request could not be built (a malformed address)
};

struct BackendError {
    BackendErrorKind kind = BackendErrorKind::Malformed;
    std::int64_t code = 0;  // Refused: the result code
    bool timedOut = false;  // Unanswered: the time limit ran out
    std::string text;
    bool logged = false;    // the failure's own lines are in the log already

    static BackendError Refusal(std::int64_t resultCode) {
        return {BackendErrorKind::Refused, resultCode, false, std::to_string(resultCode)};
    }
    static BackendError NoAnswer(std::string what, bool timeLimit) {
        return {BackendErrorKind::Unanswered, 0, timeLimit, std::move(what)};
    }
    static BackendError Unreadable(std::string what) { return {BackendErrorKind::Malformed, 0, false, std::move(what)}; }
    static BackendError Unsent(std::string what) { return {BackendErrorKind::NotSent, 0, false, std::move(what)}; }

    bool Refused(std::int64_t resultCode) const { return kind == BackendErrorKind::Refused && code == resultCode; }
    bool Unanswered() const { return kind == BackendErrorKind::Unanswered; }
    const std::string& message() const { return text; }
};

template <class T = void>
using BackendResult = std::expected<T, BackendError>;

inline std::unexpected<BackendError> Unexpected(BackendError e) { return std::unexpected(std::move(e)); }

}  // namespace virerud::backend
