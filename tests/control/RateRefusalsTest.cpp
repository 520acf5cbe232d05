/*
 * Runs refused parking-rate checks at an exit gate through the controller and compares whether the
 * flow goes on, which code is stored and whether an alert appears.
 */
#include "control/ControllerFixture.hpp"
#include "control/TestSupport.hpp"

namespace virerud::control {
namespace {

TEST_F(ControllerFixture, RateRefusalsTellWhetherTheFlowGoesOn) {
    SetGateType("out");
    struct Case { const char* code; bool goOn; int stored; bool alert; };
    const Case cases[] = {{"114", false, 0, true},  {"313", false, 313, true}, {"411", false, 411, true},
                          {"413", false, 0, false}, {"424", true, 424, false}, {"611", true, 611, false},
                          {"612", true, 612, false}, {"912", false, 0, false}};
    for (const Case& c : cases) {
        // Without this a row expecting 0 would see the code left by the row before.
        lane->flag.SetCheckParkingRateErrorCode(0);
        // Alerts add up over the rows, so each is judged by the increase.
        const std::size_t before = display.Count("/alert");
        EXPECT_EQ(controller->checkParkingRateErrorIdentification(Failure(c.code), "B 1 AB", "T1"), c.goOn) << c.code;
        EXPECT_EQ(lane->flag.GetCheckParkingRateErrorCode(), c.stored) << c.code;
        EXPECT_EQ(display.Count("/alert") - before, c.alert ? 1u : 0u) << c.code;
    }
    // No row after 411 raises an alert.
    EXPECT_EQ(LastScreen("/alert")["message"],
              "Data transaksi tidak ditemukan\nPastikan Anda scan tiket atau tap kartu prepaid pada saat masuk\nB 1 AB");
}

}  // namespace
}  // namespace virerud::control
