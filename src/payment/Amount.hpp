#pragma once
// The amount a card is charged: rate plus fine, each as the back end or the operator gave it.
// The reader takes an unsigned 32-bit amount; anything that would not arrive there unchanged is
// refused rather than narrowed, so a bad rate never becomes a free or a wrapped charge.

#include <cstdint>
#include <expected>
#include <limits>
#include <string_view>

namespace virerud::payment {

// The largest amount a deduct frame carries.
inline constexpr std::int64_t kReaderMaxAmount = std::numeric_limits<std::uint32_t>::max();

enum class AmountError {
    Negative,      // a rate or a fine below zero
    Overflow,      // rate plus fine does not fit
    AboveReader,   // the sum is more than the reader can charge
};

std::string_view AmountErrorText(AmountError error);

// Rate plus fine as the reader's amount, or why it cannot be charged.
std::expected<std::uint32_t, AmountError> ChargeAmount(std::int64_t rate, std::int64_t fine);

}  // namespace virerud::payment
