#pragma once
// A failed reader command: what went wrong, for the caller to branch on, and the exact text the
// log and the caller's own users see.

#include "common/Result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace virerud::paymentreader {

enum class ReaderFault {
    NoAnswer,    // nothing readable came in time; check balance's way of saying "no card"
    Refused,     // the reader answered with a refusal status
    LineBroken,  // the request could not be written
    Malformed,   // an answer too short or unreadable for the fields the command needs
};

// The refusal statuses a deduct can be answered with; None for every other failure.
enum class DeductRefusal : std::uint32_t {
    None = 0,
    GeneralError = 0x011001,
    CardWaitTimeout = 0x011002,
    WrongKey = 0x011003,
    InsufficientBalance = 0x011004,
    ContactLost = 0x011005,
    PreviousCardExpected = 0x011006,
    TooSoon = 0x011007,
    InactiveCard = 0x011009,
    SameAmountExpected = 0x011010,
};

struct ReaderError {
    ReaderFault kind = ReaderFault::Malformed;
    DeductRefusal refusal = DeductRefusal::None;
    std::string text;

    ReaderError() = default;
    ReaderError(ReaderFault k, std::string t, DeductRefusal r = DeductRefusal::None)
        : kind(k), refusal(r), text(std::move(t)) {}
    const std::string& message() const { return text; }
    bool operator==(const ReaderError&) const = default;
};

template <class T = void>
using ReaderResult = std::expected<T, ReaderError>;

inline std::unexpected<ReaderError> ReaderFail(ReaderFault kind, std::string text) {
    return std::unexpected<ReaderError>(ReaderError(kind, std::move(text)));
}

}  // namespace virerud::paymentreader
