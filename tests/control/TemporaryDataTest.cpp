#include "control/ControllerFixture.hpp"

namespace virerud::control {
namespace {

void FillValid(lane::Lane& lane, std::int64_t price, const std::string& trx = "TRX1") {
    lane.withVisit([&](lane::TransactionData& t) {
        t.TransactionId = trx;
        t.InDateLocal = "2025-01-31 08:00:00";
        t.LicensePlate = "B 1 AB";
        t.LprDetected = true;
        t.Price = price;
        t.Fine = 0;
    });
}

TEST_F(ControllerFixture, TemporaryDataKeepsThePaidVisitAndFollowsAValidNewOne) {
    // Both cleared: nothing to charge.
    auto none = controller->amountToCharge();
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().text, "temporary session is invalid");

    // A valid visit is copied into the session's record.
    FillValid(lane->flag, 5000);
    EXPECT_EQ(controller->amountToCharge().value(), 5000u);
    EXPECT_EQ(lane->flag.ChargeSnapshot().TransactionId, "TRX1");

    // The visit record cleared while charging: the amount of the visit that started it stays.
    lane->flag.ResetVisitRecord();
    EXPECT_EQ(controller->amountToCharge().value(), 5000u);

    // A changed valid record replaces the old one.
    FillValid(lane->flag, 7000, "TRX2");
    EXPECT_EQ(controller->amountToCharge().value(), 7000u);

    // Rate and fine 0 is never valid for payment.
    lane->flag.ResetVisitRecord();
    lane->flag.ResetCharge();
    FillValid(lane->flag, 0);
    EXPECT_FALSE(controller->amountToCharge().has_value());

    // No vehicle on loop 1.
    FillValid(lane->flag, 5000);
    gpioHandler->SetLoop1CvState(false);
    auto gone = controller->amountToCharge();
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().text, "loop 1 no vehicle");
}

}  // namespace
}  // namespace virerud::control
