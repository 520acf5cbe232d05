/*
 * Checks that Rupiah reads amounts only from text that is entirely a whole number, writes the same
 * digits back, and adds without going past the largest 64-bit amount.
 */
#include "lane/Rupiah.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace virerud::lane {
namespace {

TEST(RupiahTest, RowDigitsReadBackOnlyAsWholeNumbers) {
    const struct {
        const char* text;
        std::optional<std::int64_t> whole;
    } cases[] = {{"12000", 12000}, {"0", 0}, {"-5", -5}, {"", std::nullopt}, {"12a", std::nullopt},
                 {" 12", std::nullopt}, {"12.5", std::nullopt}, {"99999999999999999999", std::nullopt}};
    for (const auto& c : cases) {
        // Twenty nines exceed the 64-bit maximum, which has 19 digits, so that row reads as
        // nothing rather than as a clipped amount.
        const std::optional<Rupiah> read = Rupiah::FromDigits(c.text);
        ASSERT_EQ(read.has_value(), c.whole.has_value()) << c.text;
        if (read) {
            EXPECT_EQ(read->whole(), *c.whole) << c.text;
            EXPECT_EQ(read->Digits(), c.text);
        }
    }
}

TEST(RupiahTest, ASumThatWouldOverflowStopsAtTheLargestAmount) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ((Rupiah(7000) + Rupiah(2000)).whole(), 9000);
    EXPECT_EQ((Rupiah(max) + Rupiah(1)).whole(), max);
    EXPECT_TRUE((Rupiah(5) + Rupiah(-5)).IsZero());
    EXPECT_LT(Rupiah(1), Rupiah(2));
}

}  // namespace
}  // namespace virerud::lane
