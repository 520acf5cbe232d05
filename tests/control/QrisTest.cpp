#include "control/Qris.hpp"

#include "control/LaneState.hpp"
#include "control/TestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

namespace virerud::control {
namespace {

using namespace std::chrono_literals;
using lane::State;

// The exit's QRIS over a fake display and back end: the generator fails a given number of times
// first, the status answers are taken from a queue (then 500).
struct QrisFixture : ::testing::Test {
    logger::LoggerSync log{"CONTROL", true};
    LaneState lane;
    FakeSignals signals;
    FakeDisplay display;
    ManualLane manual;
    std::atomic<int> failuresFirst{0}, generated{0}, statusAsked{0};
    std::atomic<bool> cardPaid{false};
    std::function<void()> whileGenerating = [] {};  // runs inside the back end's call
    std::mutex mu;
    std::deque<std::int64_t> statuses;  // guarded by mu
    Qris qris{log, lane, signals, display, manual.core,
              Qris::Hooks{[this](const std::string&, const std::string&, const std::string&)
                              -> backend::BackendResult<std::string> {
                              whileGenerating();
                              if (++generated <= failuresFirst) return std::unexpected(backend::BackendError::Refusal(500));
                              return std::string("QR-CONTENT");
                          },
                          [this](const std::string&) {
                              ++statusAsked;
                              backend::WithError<std::int64_t> answer{500, std::nullopt};
                              std::lock_guard lock(mu);
                              if (!statuses.empty()) {
                                  answer.value = statuses.front();
                                  statuses.pop_front();
                              }
                              return answer;
                          },
                          [this] { return cardPaid.load(); }}};

    void SetUp() override {
        signals.loop1 = true;
        lane.flag.SetGatePosition(lane::GatePosition::Closed);
        lane.params.Write([](backend::Gate& g, backend::Pinout&) {
            g.Type = "out";
            g.GateID = "G1";
            g.VirerudDelayCheckXendit = 1;
        });
        lane.flag.withVisit([](lane::TransactionData& t) {
            t.TransactionId = "TRX1";
            t.Price = lane::Rupiah(5000);
        });
    }
    // The code's attempts on the loop, with the time their pauses take.
    void Generate() {
        ASSERT_TRUE(manual.core.Spawn(qris.Generate(false)));
        // Pause by pause: each attempt's answer comes from a worker after the pause before it.
        for (int pause = 0; pause < 5; ++pause) manual.Advance(500ms);
    }
};

TEST_F(QrisFixture, GenerationTriesFiveTimesAndStopsForAnExitUnderWay) {
    struct Case {
        const char* name;
        int failuresFirst;
        bool vehicle;
        State gateOut;
        int attempts;
        const char* shown;  // "" when nothing is shown
        const char* caption;
    };
    const Case cases[] = {
        {"at once", 0, true, State::Ready, 1, "QR-CONTENT", kQrisReady},
        {"after two failures", 2, true, State::Ready, 3, "QR-CONTENT", kQrisReady},
        {"never", 5, true, State::Ready, 5, "unavailable", "QRIS Tidak tersedia"},
        {"vehicle gone", 0, false, State::Ready, 0, "", ""},
        {"exit under way", 0, true, State::Processing, 0, "", ""},
    };
    for (const auto& c : cases) {
        failuresFirst = c.failuresFirst;
        generated = 0;
        signals.loop1 = c.vehicle;
        lane.flag.SetGateOutState(c.gateOut);
        lane.flag.with([](lane::LaneData& d) { d.visit.gate.QRIS = d.visit.charge.QRIS = ""; });
        const auto before = display.Read([&] { return display.payments.size(); });
        Generate();
        EXPECT_EQ(generated, c.attempts) << c.name;
        const auto payments = display.Read([&] { return display.payments; });
        if (*c.shown == '\0') {
            EXPECT_EQ(payments.size(), before) << c.name;
            continue;
        }
        ASSERT_EQ(payments.size(), before + 1) << c.name;
        EXPECT_EQ(payments.back().qris, c.shown) << c.name;
        EXPECT_EQ(payments.back().qrisMessage, c.caption) << c.name;
        EXPECT_EQ(display.Shown().back(), "payment qris") << c.name;
        if (c.attempts < 5) {
            EXPECT_EQ(lane.flag.VisitSnapshot().QRIS, "QR-CONTENT") << c.name;
            EXPECT_EQ(lane.flag.ChargeSnapshot().QRIS, "QR-CONTENT") << c.name;
        }
    }
}

// The half-second between two attempts is the loop's pause: nothing is asked again before it.
TEST_F(QrisFixture, AttemptsArePausedOnTheLoopsClock) {
    failuresFirst = 5;
    ASSERT_TRUE(manual.core.Spawn(qris.Generate(false)));
    manual.Settle();
    EXPECT_EQ(generated, 1);
    manual.Advance(499ms);
    EXPECT_EQ(generated, 1);
    manual.Advance(1ms);
    EXPECT_EQ(generated, 2);
}

// A code generated for a visit the lane has reset meanwhile belongs to nobody now there, and
// the attempts for it stop.
TEST_F(QrisFixture, GenerationForAResetVisitIsNeitherKeptNorShown) {
    const struct {
        const char* name;
        int failuresFirst;
    } cases[] = {{"reset while answering", 0}, {"reset before the next attempt", 1}};
    for (const auto& c : cases) {
        failuresFirst = c.failuresFirst;
        generated = 0;
        whileGenerating = [this] {
            if (generated > 0) return;
            lane.flag.EndVisit();
            lane.flag.withVisit([](lane::TransactionData& t) { t.TransactionId = "TRX2"; });
        };
        const auto before = display.Read([&] { return display.payments.size(); });
        Generate();
        EXPECT_EQ(generated, 1) << c.name;
        EXPECT_EQ(display.Read([&] { return display.payments.size(); }), before) << c.name;
        EXPECT_EQ(lane.flag.VisitSnapshot().QRIS, "") << c.name;
        EXPECT_EQ(lane.flag.ChargeSnapshot().QRIS, "") << c.name;
    }
}

TEST_F(QrisFixture, StatusPollEndsWhenPaidAndWithTheLanesReset) {
    {
        std::lock_guard lock(mu);
        statuses = {500, 200};
    }
    qris.StartStatusPoll("TRX1");
    manual.Advance(999ms);
    EXPECT_EQ(statusAsked, 0) << "the first question waits a period";
    manual.Advance(1ms);
    EXPECT_EQ(statusAsked, 1);
    manual.Advance(1s);
    EXPECT_EQ(statusAsked, 2);
    manual.Advance(5s);
    EXPECT_EQ(statusAsked, 2) << "a paid QRIS is asked about no more";

    // A card paid meanwhile ends the poll without a question.
    statusAsked = 0;
    cardPaid = true;
    qris.StartStatusPoll("TRX1");
    manual.Advance(5s);
    EXPECT_EQ(statusAsked, 0);

    // Unpaid: asked every period until the reset stops it.
    cardPaid = false;
    qris.StartStatusPoll("TRX1");
    manual.Advance(1s);
    manual.Advance(1s);
    EXPECT_EQ(statusAsked, 2);
    qris.StopStatusPoll();
    manual.Advance(5s);
    EXPECT_EQ(statusAsked, 2);
}

// A question the back end has not answered yet is not asked again alongside it.
TEST_F(QrisFixture, StatusPollSkipsATickWhileAQuestionWaits) {
    qris.StartStatusPoll("TRX1");
    manual.loop.Advance(3s);  // three ticks, the first one's question still queued
    EXPECT_EQ(manual.queuedJobs(), 1u);
    manual.Settle();
    EXPECT_EQ(statusAsked, 1);
    manual.Advance(1s);
    EXPECT_EQ(statusAsked, 2);
    qris.StopStatusPoll();
}

}  // namespace
}  // namespace virerud::control
