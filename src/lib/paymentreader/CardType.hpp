#pragma once
// The card issuer code that the reader reports in one byte.

#include <cstdint>
#include <string_view>

namespace virerud::paymentreader {

struct CardType {
    std::int64_t code = 0;

    constexpr CardType() = default;
    constexpr explicit CardType(std::int64_t c) : code(c) {}
    std::string_view String() const;
    bool operator==(const CardType&) const = default;
};

inline constexpr CardType QRPaymentCard{9};

}  // namespace virerud::paymentreader
