/*
 * Adds rate and fine into the amount to charge and names the reason when the sum cannot be
 * charged.
 */
#include "payment/Amount.hpp"

namespace virerud::payment {

std::string_view AmountErrorText(AmountError error) {
    switch (error) {
    case AmountError::Negative: return "amount is negative";
    case AmountError::Overflow: return "amount overflows";
    case AmountError::AboveReader: return "amount is above the card reader's maximum";
    }
    return "amount is invalid";
}

std::expected<std::uint32_t, AmountError> ChargeAmount(std::int64_t rate, std::int64_t fine) {
    if (rate < 0 || fine < 0) return std::unexpected(AmountError::Negative);
    std::int64_t sum = 0;
    if (__builtin_add_overflow(rate, fine, &sum)) return std::unexpected(AmountError::Overflow);
    // Past this test the cast keeps the value: 4294967290 plus 5 passes, plus 6 is refused.
    if (sum > kReaderMaxAmount) return std::unexpected(AmountError::AboveReader);
    return static_cast<std::uint32_t>(sum);
}

}  // namespace virerud::payment
