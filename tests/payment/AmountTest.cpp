// The amount a card may be charged: never a negative, wrapped or narrowed one.

#include "payment/Amount.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace virerud::payment {
namespace {

TEST(ChargeAmount, RefusesWhatTheReaderWouldNotReceiveUnchanged) {
    constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* name;
        std::int64_t rate, fine;
        // nullopt marks a refusal, and only then is error compared; the {} in the accepted rows is
        // ignored.
        std::optional<std::uint32_t> amount;
        AmountError error;
    };
    // The limit is 4294967295, so one more is 2^32, whose low 32 bits are 0: a charge of nothing.
    // 5000 and -5000 also add up to 0, which is a valid free exit, so this refusal has to come
    // from the sign of each part and not from the sum.
    const Case cases[] = {
        {"rate and fine", 5000, 2000, 7000u, {}},
        {"free", 0, 0, 0u, {}},
        {"the reader's maximum", kReaderMaxAmount - 1, 1, 4294967295u, {}},
        {"one above the maximum would wrap to 0", kReaderMaxAmount, 1, std::nullopt, AmountError::AboveReader},
        {"2^32 + 5000 would wrap to 5000", (std::int64_t{1} << 32) + 5000, 0, std::nullopt, AmountError::AboveReader},
        {"negative rate", -5000, 0, std::nullopt, AmountError::Negative},
        {"negative fine cancelling the rate", 5000, -5000, std::nullopt, AmountError::Negative},
        {"sum overflows 64 bits", kMax64, 1, std::nullopt, AmountError::Overflow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = ChargeAmount(c.rate, c.fine);
        if (c.amount) {
            // ASSERT ends the test here, so a refused result is not dereferenced below.
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, *c.amount);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace virerud::payment
