#include "control/CardCharges.hpp"

#include "control/LaneState.hpp"
#include "control/TestSupport.hpp"

#include <gtest/gtest.h>

namespace virerud::control {
namespace {

struct CardChargesFixture : ::testing::Test {
    logger::LoggerSync log{"CONTROL", true};
    LaneState lane;
    FakeSignals signals;
    HelpDesk help{log,
                  [](const backend::HelpRequest&) -> backend::BackendResult<> { return {}; },
                  lane.params, lane.flag, [] { return std::string("2024-01-01 10:00:00"); }};
    ManualLane manual;
    CardCharges charges{log, lane, signals, help, manual.core};

    void SetUp() override { signals.loop1 = true; }
    void FillValid(std::int64_t price, const std::string& trx = "TRX1") {
        lane.flag.withVisit([&](lane::TransactionData& t) {
            t.TransactionId = trx;
            t.InDateLocal = "2025-01-31 08:00:00";
            t.LicensePlate = "B 1 AB";
            t.LprDetected = true;
            t.Price = lane::Rupiah(price);
            t.Fine = lane::Rupiah(0);
        });
    }
};

TEST_F(CardChargesFixture, TheAmountKeepsThePaidVisitAndFollowsAValidNewOne) {
    // Both cleared: nothing to charge.
    auto none = charges.AmountToCharge();
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().text, "temporary session is invalid");

    // A valid visit is copied into the session's record.
    FillValid(5000);
    EXPECT_EQ(charges.AmountToCharge().value(), 5000u);
    EXPECT_EQ(lane.flag.ChargeSnapshot().TransactionId, "TRX1");

    // The visit's record made invalid within the visit (an operator's rate without a
    // transaction id): the amount of the visit that started the charge stays.
    lane.flag.withVisit([](lane::TransactionData& t) { t.TransactionId.clear(); });
    EXPECT_EQ(charges.AmountToCharge().value(), 5000u);

    // A changed valid record replaces the old one.
    FillValid(7000, "TRX2");
    EXPECT_EQ(charges.AmountToCharge().value(), 7000u);

    // After the visit has ended, its amount is never charged to the next one.
    lane.flag.EndVisit();
    lane.flag.withVisit([](lane::TransactionData& t) {
        t.InDateLocal = "2025-01-31 09:00:00";
        t.LicensePlate = "B 1 AB";
        t.LprDetected = true;
        t.Price = lane::Rupiah(9000);
    });
    auto earlier = charges.AmountToCharge();
    ASSERT_FALSE(earlier.has_value());
    EXPECT_EQ(earlier.error().text, "temporary session is invalid");

    // Rate and fine 0 is never valid for payment.
    lane.flag.EndVisit();
    FillValid(0);
    EXPECT_FALSE(charges.AmountToCharge().has_value());

    // No vehicle on loop 1.
    FillValid(5000);
    signals.loop1 = false;
    auto gone = charges.AmountToCharge();
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().text, "loop 1 no vehicle");
}

TEST_F(CardChargesFixture, AChargeUnderWayEndsEvenOnceTheLoopTakesNoMoreSteps) {
    FillValid(5000);
    ASSERT_EQ(charges.AmountToCharge().value(), 5000u);
    ASSERT_TRUE(charges.OpenIntent("BCA FLAZZ Card", "6013500100001234", 5000, std::chrono::system_clock::now(), {})
                    .has_value());
    EXPECT_TRUE(lane.flag.ChargeOpen());

    manual.loop.Stop();
    // Nothing more is charged...
    auto next = charges.AmountToCharge();
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().text, "the lane did not answer");
    // ...but the charge under way still ends, or its visit could never end.
    charges.ChargeRefused();
    EXPECT_FALSE(lane.flag.ChargeOpen());
    EXPECT_TRUE(charges.AwaitNoneInFlight(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace virerud::control
