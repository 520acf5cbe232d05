#include "control/AnswerWait.hpp"

#include "control/TestSupport.hpp"

#include <gtest/gtest.h>

namespace virerud::control {
namespace {

using namespace std::chrono_literals;

// A call the driver waits for, answered or failed after a while of the loop's clock: the help
// alert comes once per full period, and a call that fails unanswered just as its period ends
// owes the driver exactly one alert, whichever of the timer and the answer the loop runs first.
TEST(AnswerWaitTest, TheHelpAlertComesOncePerFullPeriodWithoutAnAnswer) {
    struct Case {
        const char* name;
        std::chrono::seconds call;
        bool unanswered;
        bool answerBeforeAlert;  // both due at the same moment: which the loop runs first
        std::size_t timerAlerts;
        bool owed;
    };
    const Case cases[] = {
        {"answered in 3 s", 3s, false, false, 0, false},
        {"answered after 25 s", 25s, false, false, 2, false},
        {"failed after 25 s", 25s, true, false, 2, false},
        {"unanswered at the period's end, answer first", 10s, true, true, 0, true},
        {"unanswered at the period's end, alert first", 10s, true, false, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualLane manual;
        FakeDisplay display;
        AnswerWaits waits{manual.loop, display, [] { return 10; }};
        std::shared_ptr<AnswerWait> wait;
        bool owed = false;
        auto answer = [&] { owed = wait->Close(c.unanswered); };
        if (c.answerBeforeAlert) {
            manual.loop.PostAfter(c.call, answer);
            wait = waits.Start();
        } else {
            wait = waits.Start();
            manual.loop.PostAfter(c.call, answer);
        }
        manual.Advance(60s);
        EXPECT_EQ(owed, c.owed);
        const auto alerts = display.Read([&] { return display.alerts; });
        ASSERT_EQ(alerts.size(), c.timerAlerts);
        for (const AlertScreen& a : alerts) {
            EXPECT_EQ(a.message, "Silakan tekan tombol bantuan untuk memanggil petugas");
            EXPECT_EQ(a.customCode, "911");
        }
    }
}

TEST(AnswerWaitTest, AClosedWaitShowsNoMoreAlertsAndClosesOnce) {
    ManualLane manual;
    FakeDisplay display;
    AnswerWaits waits{manual.loop, display, [] { return 0; }};  // at least one second
    auto wait = waits.Start();
    manual.Advance(1s);
    EXPECT_EQ(display.Read([&] { return display.alerts.size(); }), 1u);
    {
        AnswerWaitGuard guard{wait};
    }
    EXPECT_FALSE(wait->Close(true)) << "closed already by the guard";
    manual.Advance(10s);
    EXPECT_EQ(display.Read([&] { return display.alerts.size(); }), 1u);
}

}  // namespace
}  // namespace virerud::control
