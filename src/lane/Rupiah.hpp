#pragma once
// A sum of money in whole rupiah: a rate, a fine, a charge. The lane carries money as this type
// from the back end's answer to the card reader; it becomes digits only in the rows of the money
// files and the wire's fields, and a display text only on a screen or a receipt.

#include <charconv>
#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace virerud::lane {

class Rupiah {
public:
    constexpr Rupiah() = default;
    constexpr explicit Rupiah(std::int64_t whole) : whole_(whole) {}

    constexpr std::int64_t whole() const { return whole_; }
    constexpr bool IsZero() const { return whole_ == 0; }

    // A sum that would not fit stops at the largest amount, which no reader takes.
    friend constexpr Rupiah operator+(Rupiah a, Rupiah b) {
        std::int64_t sum = 0;
        if (__builtin_add_overflow(a.whole_, b.whole_, &sum))
            return Rupiah(a.whole_ < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max());
        return Rupiah(sum);
    }
    friend constexpr auto operator<=>(Rupiah, Rupiah) = default;

    // The digits the money files' rows carry ("12000", "-5").
    std::string Digits() const { return std::to_string(whole_); }
    // A row's digits read back; empty when the text is not a whole number.
    static std::optional<Rupiah> FromDigits(std::string_view text) {
        std::int64_t v = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
        return Rupiah(v);
    }

private:
    std::int64_t whole_ = 0;
};

}  // namespace virerud::lane
