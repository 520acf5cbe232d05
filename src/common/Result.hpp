#pragma once
// The error value that every fallible operation returns beside its result. Its text is what the
// operator or the caller sees: a three-digit back-end code ("424", "911") or a plain message.

#include <expected>
#include <string>
#include <utility>

namespace virerud {

struct Error {
    std::string text;

    Error() = default;
    explicit Error(std::string t) : text(std::move(t)) {}
    const std::string& message() const { return text; }
    bool operator==(const Error&) const = default;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

}  // namespace virerud
