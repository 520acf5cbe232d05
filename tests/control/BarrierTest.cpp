/*
 * Feeds the barrier logic the edges and levels of a fake board and checks what it commands and
 * what it asks of the rest of the lane. Each test sets the lane's flags and the board's levels,
 * calls the edge handler or command, then settles or advances a clock moved by hand, so delays and
 * timeouts are exact to the millisecond. The barrier reports back through hooks and the help desk,
 * which write into lists the tests compare whole, so a repeated or misplaced event fails as well
 * as one that does not come. Levels have to be set before the handler runs, because the barrier
 * reads the board itself.
 */
#include "control/Barrier.hpp"

#include "control/LaneState.hpp"
#include "control/TestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

namespace virerud::control {
namespace {

using namespace std::chrono_literals;
using lane::GatePosition;

// A barrier over a fake board, recording what it asks of the rest of the lane.
struct BarrierFixture : ::testing::Test {
    logger::LoggerSync log{"CONTROL", true};
    LaneState lane;
    FakeSignals signals;
    lane::LifeCycleTracking tracking;
    std::mutex mu;
    std::vector<std::string> helps, helpVisits, events;  // guarded by mu
    HelpDesk help{log,
                  [this](const backend::HelpRequest& req) -> backend::BackendResult<> {
                      // One call adds one entry to each list, so the same index in both belongs to
                      // the same call.
                      Record(helps, req.type);
                      Record(helpVisits, req.lpr + "|" + req.ticketId + "|" + req.trxId + "|" + req.date);
                      return {};
                  },
                  lane.params, lane.flag, [] { return std::string("2024-01-01 10:00:00"); }};
    ManualLane manual;
    lane::LaneLoop::Clock::duration visitTakes{};  // how long a visit's start (its plate check) runs
    lane::Co<> Visit() {
        Record(events, "visit");
        // With zero the visit ends without suspending, so a plain Settle sees the arrival through
        // to its end; a longer time needs Advance.
        if (visitTakes > visitTakes.zero()) co_await manual.core.Sleep(visitTakes);
    }
    // Declared last because it is built from the members above, and so destroyed first, while the
    // lists and the mutex its hooks write to still exist.
    Barrier barrier{log, lane, signals, tracking, help, manual.core,
                    Barrier::Hooks{[this] { return Visit(); }, [this] { Record(events, "reset"); },
                                   [this](const std::string& type, const std::string& trx) {
                                       Record(events, "left " + type + " " + trx);
                                   },
                                   [this](const std::string& trx, const std::string& in) {
                                       Record(events, "member lock " + trx + " " + in);
                                   }}};

    void SetUp() override {
        lane.params.Write([](backend::Gate& g, backend::Pinout&) {
            g.Type = "out";
            // No settling time by default, so an arrival is decided within Settle; the test of the
            // delay sets its own.
            g.CheckLprDelay = 0;
            g.MaxOpenedGateDuration = 60;
        });
    }
    void Record(std::vector<std::string>& into, const std::string& what) {
        std::lock_guard lock(mu);
        into.push_back(what);
    }
    // Returns a copy taken under the lock, so a test can compare it while the hooks go on
    // recording. The caller must not hold mu, which is not recursive.
    std::vector<std::string> Seen(const std::vector<std::string>& of) {
        std::lock_guard lock(mu);
        return of;
    }
    // Runs the steps the barrier posted and the work it handed off.
    void Settle() { manual.Settle(); }
};

TEST_F(BarrierFixture, Loop1FallStartsAVisitOnlyForASettledVehicleOnAFreshLane) {
    struct Case {
        const char* name;
        bool handOperated, barrierDown, vehicleStays, plateChecked;
        bool starts;
    };
    const Case cases[] = {
        {"settled vehicle", false, true, true, false, true},
        {"bounce", false, true, false, false, false},
        {"plate already checked", false, true, true, true, false},
        {"hand-operated gate, barrier down", true, true, true, false, true},
        {"hand-operated gate, barrier up", true, false, true, false, false},
    };
    for (const auto& c : cases) {
        // One lane serves all rows, so each starts from reset flags, and the row's own plate flag
        // is set only after that.
        lane.flag.Reset();
        lane.params.Write([&](backend::Gate& g, backend::Pinout&) { g.HO = c.handOperated; });
        lane.flag.SetLPRCheckedStatus(c.plateChecked);
        signals.down = c.barrierDown;
        signals.loop1 = c.vehicleStays;
        {
            // The lock ends with this block, before the barrier runs, since its hooks take mu
            // themselves in Record.
            std::lock_guard lock(mu);
            events.clear();
        }
        barrier.Loop1Fall();
        Settle();
        // Done on every way out: the next edge is taken.
        EXPECT_EQ(lane.flag.GetLoop1FallState(), lane::State::Done) << c.name;
        // Compared with the whole list, so a visit started twice fails too: two entries do not
        // equal the one expected.
        EXPECT_EQ(Seen(events) == std::vector<std::string>{"visit"}, c.starts) << c.name;
    }
}

// The settling time passes on the loop's clock, the arrival's claim held through it and through
// the visit it starts.
TEST_F(BarrierFixture, Loop1ClaimHoldsThroughTheSettlingTimeAndTheVisit) {
    // The setting is in milliseconds: at 149 ms the arrival is still undecided, and the next
    // millisecond decides it.
    lane.params.Write([](backend::Gate& g, backend::Pinout&) { g.CheckLprDelay = 150; });
    visitTakes = 100ms;
    struct Case {
        const char* name;
        bool vehicleStays;
    };
    for (const Case c : {Case{"bounce inside the delay", false}, Case{"settled vehicle", true}}) {
        lane.flag.Reset();
        {
            std::lock_guard lock(mu);
            events.clear();
        }
        signals.loop1 = true;
        barrier.Loop1Fall();
        manual.Advance(149ms);
        EXPECT_EQ(lane.flag.GetLoop1FallState(), lane::State::Processing) << c.name;
        // The probe has to be refused; had it succeeded, the test itself would now hold the claim.
        EXPECT_FALSE(lane.flag.TryClaimLoop1Fall()) << c.name;  // a second edge inside the delay
        EXPECT_TRUE(Seen(events).empty()) << c.name;
        // Changed only 1 ms before the delay ends, so the outcome shows that the level at the end
        // of the delay decides, not the one at the edge.
        signals.loop1 = c.vehicleStays;
        manual.Advance(1ms);  // settled: the visit starts and runs for 100 ms
        if (c.vehicleStays) {
            EXPECT_EQ(Seen(events), std::vector<std::string>{"visit"}) << c.name;
            EXPECT_EQ(lane.flag.GetLoop1FallState(), lane::State::Processing) << c.name;  // the visit runs
            EXPECT_FALSE(lane.flag.TryClaimLoop1Fall()) << c.name;
            // The visit began at 150 ms and takes 100 ms: 99 ms on it still holds the claim, and
            // the last millisecond releases it.
            manual.Advance(99ms);
            EXPECT_EQ(lane.flag.GetLoop1FallState(), lane::State::Processing) << c.name;
            manual.Advance(1ms);
        }
        Settle();
        EXPECT_EQ(lane.flag.GetLoop1FallState(), lane::State::Done) << c.name;
        EXPECT_EQ(Seen(events).empty(), !c.vehicleStays) << c.name;
    }
}

// Three departures in a row: unpaid gives a reset, paid without a transaction id is reported under
// the ticket T9, and paid with both ids is reported under the transaction id X1. Settling after
// each keeps the events in that order.
TEST_F(BarrierFixture, Loop1RiseReportsAPaidVehicleAndResetsAnUnpaidOne) {
    lane.flag.withVisit([&](lane::TransactionData& visit) {
        visit.TicketId = "T9";
    });
    barrier.Loop1Rise();
    Settle();
    lane.flag.SetTransactionStatus(true);
    barrier.Loop1Rise();
    Settle();
    lane.flag.withVisit([&](lane::TransactionData& visit) {
        visit.TransactionId = "X1";
    });
    barrier.Loop1Rise();
    Settle();
    EXPECT_EQ(Seen(events), (std::vector<std::string>{"reset", "left out T9", "left out X1"}));
}

// Only the exact text "unlock" lets the gate close; an unknown text such as "open please" keeps it
// open just as "lock" does.
TEST_F(BarrierFixture, LeavingLoop2ClosesOnlyAnUnlockedGate) {
    struct Case {
        const char* lock;
        int closes;
    };
    for (const Case c : {Case{"unlock", 1}, Case{"lock", 0}, Case{"open please", 0}}) {
        signals.closed = 0;
        lane.flag.Reset();
        lane.flag.SetGateLockState(c.lock);
        barrier.Loop2Rise();
        Settle();
        EXPECT_EQ(signals.closed.load(), c.closes) << c.lock;
        if (c.closes) {
            EXPECT_EQ(lane.flag.GetGatePosition(), GatePosition::Closing);
        }
    }
}

TEST_F(BarrierFixture, BarrierLeavingTheBottomUncommandedIsAForcedOpening) {
    // Opening is the one position in which leaving the bottom is expected. The position is set
    // before the edge because the barrier judges the edge by it.
    for (const auto position : {GatePosition::Opening, GatePosition::Opened, GatePosition::Closing, GatePosition::Closed}) {
        {
            std::lock_guard lock(mu);
            helps.clear();
        }
        lane.flag.SetGatePosition(position);
        barrier.LimitDownRise();
        Settle();
        const auto expected =
            position == GatePosition::Opening ? std::vector<std::string>{} : std::vector<std::string>{"emergency_gateforcedopen"};
        EXPECT_EQ(Seen(helps), expected) << lane::GatePositionText(position);
    }
}

// The open-too-long call names the visit the barrier opened for, though the lane moved on.
TEST_F(BarrierFixture, OpenTooLongCallNamesTheVisitAtTheTop) {
    lane.params.Write([](backend::Gate& g, backend::Pinout&) { g.MaxOpenedGateDuration = 1; });
    // Every field carries the id, so the recorded text L1|K1|T1 shows which visit each part came
    // from.
    const auto visit = [&](const std::string& id) {
        lane.flag.withVisit([&](lane::TransactionData& v) {
            v.TransactionId = "T" + id;
            v.TicketId = "K" + id;
            v.LprData = "L" + id;
            v.InDateLocal = "2024-01-01 10:00:0" + id;
        });
    };
    // The barrier is off its bottom switch and stays so, which keeps it open for the whole second.
    signals.down = false;
    visit("1");
    barrier.LimitTopFall();
    Settle();
    // The first visit's record is gone from here on, so the call can name it only from what was
    // kept when the barrier reached the top.
    lane.flag.EndVisit();
    visit("2");
    manual.Advance(999ms);
    EXPECT_TRUE(Seen(helps).empty());
    manual.Advance(1ms);
    EXPECT_EQ(Seen(helps), std::vector<std::string>{"emergency_closegate"});
    EXPECT_EQ(Seen(helpVisits), std::vector<std::string>{"L1|K1|T1|2024-01-01 10:00:01"});
}

TEST_F(BarrierFixture, AVehicleUnderTheClosingBarrierSendsItBackUp) {
    struct Case {
        const char* name;
        bool onLoop2AtTheCommand;
    };
    for (const Case c : {Case{"already on loop 2", true}, Case{"reaches loop 2 while it closes", false}}) {
        signals.opened = 0;
        signals.closed = 0;
        signals.down = false;
        signals.loop2 = c.onLoop2AtTheCommand;
        barrier.Close();
        Settle();
        if (!c.onLoop2AtTheCommand) {
            // Three seconds of closing with a clear loop must not reopen the gate; only the
            // vehicle's arrival does.
            manual.Advance(3s);
            EXPECT_EQ(signals.opened.load(), 0) << c.name;
            signals.loop2 = true;
            // Setting a level alone tells the barrier nothing; this call makes it look at the
            // inputs again.
            barrier.InputsChanged();
            Settle();
        }
        EXPECT_EQ(signals.opened.load(), 1) << c.name;
        EXPECT_EQ(lane.flag.GetGatePosition(), GatePosition::Opening) << c.name;
        EXPECT_EQ(signals.closed.load(), 1) << c.name;
        signals.loop2 = false;
        // Reaching the top ends the watch on the reopening, so it does not run on into the next
        // row.
        signals.up = true;
        barrier.InputsChanged();
        Settle();
        signals.up = false;
    }
}

// Each command is watched until its end position: the limit switch's change ends the watch,
// and a barrier that has not got there 10 s after the command calls the operator once.
TEST_F(BarrierFixture, ACommandNotReachingItsEndPositionIn10sCallsTheOperatorOnce) {
    struct Case {
        const char* name;
        bool opening, reached;
        const char* help;
    };
    const Case cases[] = {
        {"opens", true, true, nullptr},
        {"stays down", true, false, "emergency_failgateopen"},
        {"closes", false, true, nullptr},
        {"stays up", false, false, "emergency_failclosegate"},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard lock(mu);
            helps.clear();
        }
        // The barrier starts at the end opposite to the one commanded, so the command has a
        // movement to make.
        signals.down = c.opening;
        signals.up = !c.opening;
        signals.loop2 = false;
        if (c.opening) barrier.Open();
        else barrier.Close();
        Settle();
        manual.Advance(9s);
        if (c.reached) {
            signals.down = !c.opening;
            signals.up = c.opening;
            barrier.InputsChanged();
        }
        // 9 s and 999 ms is still in time; the next millisecond makes 10 s and brings the call.
        // The 30 s after that would show a repeated one.
        manual.Advance(999ms);
        EXPECT_TRUE(Seen(helps).empty()) << c.name;
        manual.Advance(1ms);
        manual.Advance(30s);
        const auto expected = c.help ? std::vector<std::string>{c.help} : std::vector<std::string>{};
        EXPECT_EQ(Seen(helps), expected) << c.name;
    }
}

TEST_F(BarrierFixture, ClosedBarrierAfterAPaidVisitLocksAMemberAndStartsTheWaitingVehicle) {
    lane.flag.withVisit([&](lane::TransactionData& visit) {
        visit.TransactionId = "X7";
        visit.InDateLocal = "2024-01-01 09:00:00";
        visit.IsMember = true;
        visit.IsMembership = true;
    });
    lane.flag.SetTransactionStatus(true);
    // The next vehicle already stands on loop 1 and no Loop1Fall is sent, so the visit can only
    // start from the level read once the barrier is down.
    signals.loop1 = true;
    barrier.LimitDownFall();
    Settle();
    EXPECT_EQ(lane.flag.GetGatePosition(), GatePosition::Closed);
    // The order matters: the member lock needs the paid visit's id and entry time, so it comes
    // before the reset, and the waiting vehicle starts on a lane already reset.
    EXPECT_EQ(Seen(events), (std::vector<std::string>{"member lock X7 2024-01-01 09:00:00", "reset", "visit"}));
}

}  // namespace
}  // namespace virerud::control
