#pragma once
// What the card payment session hands the controller beside a deduct outcome: what went wrong,
// for the controller to branch on, and the exact text that is logged.

#include "lib/paymentreader/ReaderError.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace virerud::payment {

enum class CardErrorKind {
    NoCard,       // the check before a deduct found no card: "no-card"
    ReadTimeout,  // the reader did not answer that check in time: "read timeout"
    Refused,      // the reader refused the deduct: `refusal` says why, the text is its status
    Repeated,     // the reader handed back the charge it had already reported: nothing charged now
    // The card may have been charged: no further deduct in this visit while get last transaction
    // is asked for a record of this very charge; "unresolved" when none came in time.
    OutcomeUnknown,
    OutcomeUnresolved,
    NotRecorded,  // the charge could not be recorded beforehand, so it was never sent
    Failed,       // anything else
};

inline constexpr std::string_view kNoCard = "no-card";
inline constexpr std::string_view kDeductOutcomeUnknown = "deduct outcome unknown";
inline constexpr std::string_view kDeductOutcomeUnresolved = "deduct outcome unresolved";
inline constexpr std::string_view kDeductNotRecorded = "deduct not recorded";
inline constexpr std::string_view kRepeatedDeduct =
    "deduct failed : data is from get last transaction (last succeeded transaction)";

struct CardError {
    CardErrorKind kind = CardErrorKind::Failed;
    paymentreader::DeductRefusal refusal = paymentreader::DeductRefusal::None;
    std::string text;

    CardError() = default;
    CardError(CardErrorKind k, std::string_view t) : kind(k), text(t) {}
    const std::string& message() const { return text; }
    bool operator==(const CardError&) const = default;
    bool Is(paymentreader::DeductRefusal r) const { return kind == CardErrorKind::Refused && refusal == r; }
};

// A deduct's refusal as the controller hears of it.
inline CardError CardRefusal(const paymentreader::ReaderError& e) {
    CardError error(e.kind == paymentreader::ReaderFault::Refused ? CardErrorKind::Refused : CardErrorKind::Failed,
                    e.text);
    error.refusal = e.refusal;
    return error;
}

// Every outcome of a deduct, handed to the controller.
struct DeductOutcome {
    std::string cardType;
    std::string cardNumber;
    std::uint32_t balance = 0;
    std::string settlement;
    std::optional<CardError> error;
    // The visit it was made for was reset while the reader worked: a charge is still to be
    // recorded, but there is nothing to show or let through for it.
    bool visitEnded = false;
};

}  // namespace virerud::payment
