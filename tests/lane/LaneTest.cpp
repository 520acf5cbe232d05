#include "lane/Lane.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

using virerud::lane::Core;
using virerud::lane::GateLock;
using virerud::lane::GatePosition;
using virerud::lane::HardwareState;
using virerud::lane::Lane;
using virerud::lane::LaneData;
using virerud::lane::LaneLoop;
using virerud::lane::PaidBy;
using virerud::lane::Progress;
using virerud::lane::RateClaim;
using virerud::lane::State;
using virerud::lane::TransactionData;

namespace {

TransactionData Record(const std::string& id, const std::string& cardType = "") {
    TransactionData t;
    t.TransactionId = id;
    t.TicketId = id + "-ticket";
    t.CardType = cardType;
    t.Price = virerud::lane::Rupiah(5000);
    t.TID = "tid";
    t.MID = "mid";
    return t;
}

TEST(Lane, InitHardwareStateTurnsOnAllButIntercom) {
    Lane lane;
    EXPECT_EQ(lane.Features(), HardwareState{});
    lane.InitHardwareState();
    EXPECT_EQ(lane.Features(), (HardwareState{true, true, true, true, true, true, false, true, true}));
}

// The reset starts the next visit's progress and counts it; what belongs to the lane rather than
// to the visit stays, and the records are cleared by their own steps.
TEST(Lane, ResetClearsProgressOnly) {
    Lane lane;
    lane.InitHardwareState();
    lane.SetIntercomState(true);
    lane.SetNFCLastUpdate(1738300000123);
    lane.SetGateLockState("lock");
    lane.SetGatePosition(GatePosition::Opened);
    lane.with([](LaneData& d) {
        d.progress = Progress{true, true, true, true, 424, State::Done, State::Done, State::Done, State::Done,
                              State::Done, State::Done, State::Done, State::Done, State::Done, "payment_cash"};
        d.visit.gate = Record("G");
        d.visit.charge = Record("C", "BRI");
        d.visit.receipt = Record("R", "BRI");
    });
    const LaneData before = lane.with([](const LaneData& d) { return d; });
    const HardwareState featuresBefore = lane.Features();

    lane.Reset();

    const LaneData after = lane.with([](const LaneData& d) { return d; });
    EXPECT_EQ(after.progress, Progress{});
    EXPECT_EQ(after.visitCount, before.visitCount + 1);
    EXPECT_EQ(lane.Features(), featuresBefore);
    EXPECT_EQ(after.nfcLastUpdate, 1738300000123);
    EXPECT_EQ(after.gateLock.text, "lock");
    EXPECT_EQ(after.gatePosition, GatePosition::Opened);
    EXPECT_EQ(after.visit.gate, before.visit.gate);
    EXPECT_EQ(after.visit.charge, before.visit.charge);
    EXPECT_EQ(after.visit.receipt, before.visit.receipt);

    // The end of the visit clears its records at the gate and of the charge with the progress:
    // the next visit never charges this one's amount. The receipt has a step of its own.
    lane.SetGateInState(State::Done);
    lane.EndVisit();
    lane.with([&](const LaneData& d) {
        EXPECT_EQ(d.progress, Progress{});
        EXPECT_EQ(d.visitCount, before.visitCount + 2);
        EXPECT_TRUE(d.visit.gate.TransactionId.empty());
        EXPECT_TRUE(d.visit.charge.TransactionId.empty());
        EXPECT_EQ(d.visit.receipt, before.visit.receipt);
    });
    // A card charge whose outcome is unknown keeps its visit until it is closed.
    ASSERT_TRUE(lane.OpenCharge(lane.Visit()));
    EXPECT_FALSE(lane.OpenCharge(lane.Visit() + 1));
    EXPECT_FALSE(lane.EndVisitUnlessCharging());
    EXPECT_EQ(lane.EndVisitUnlessReporting(), Lane::EndRefused::ChargeOpen);
    lane.CloseCharge();
    EXPECT_TRUE(lane.EndVisitUnlessCharging());
    lane.ResetReceipt();
    lane.with([](const LaneData& d) {
        for (const TransactionData* r : {&d.visit.gate, &d.visit.charge, &d.visit.receipt}) {
            EXPECT_TRUE(r->TransactionId.empty());
            EXPECT_EQ(r->TID, "tid");  // the reader's identifiers live as long as the process
        }
    });
}

struct ClaimCase {
    const char* name;
    bool (Lane::*claim)();
    State Progress::*step;
    bool doneRefuses;  // loop handlers run again after Done; once-per-visit steps do not
};

const ClaimCase kClaims[] = {
    {"loop1Fall", &Lane::TryClaimLoop1Fall, &Progress::loop1FallState, false},
    {"loop1Rise", &Lane::TryClaimLoop1Rise, &Progress::loop1RiseState, false},
    {"loop2Fall", &Lane::TryClaimLoop2Fall, &Progress::loop2FallState, false},
    {"loop2Rise", &Lane::TryClaimLoop2Rise, &Progress::loop2RiseState, false},
    {"checkLpr", &Lane::TryClaimCheckLpr, &Progress::checkLprState, true},
    {"checkParkingRate", &Lane::TryClaimCheckParkingRate, &Progress::checkParkingRateState, true},
    {"gateIn", &Lane::TryClaimGateIn, &Progress::gateInState, true},
    {"gateOut", &Lane::TryClaimGateOut, &Progress::gateOutState, true},
};

TEST(LaneClaim, FromEachStateOfTheStep) {
    for (const auto& c : kClaims) {
        const struct {
            State from;
            bool claimed;
            State after;
        } rows[] = {
            {State::Ready, true, State::Processing},
            {State::Processing, false, State::Processing},
            {State::Done, !c.doneRefuses, c.doneRefuses ? State::Done : State::Processing},
        };
        for (const auto& row : rows) {
            Lane lane;
            lane.with([&](LaneData& d) { d.progress.*c.step = row.from; });
            EXPECT_EQ((lane.*c.claim)(), row.claimed) << c.name << " from " << static_cast<int>(row.from);
            EXPECT_EQ(lane.with([&](const LaneData& d) { return d.progress.*c.step; }), row.after) << c.name;
            lane.Reset();
            EXPECT_TRUE((lane.*c.claim)()) << c.name << " after the reset";
        }
    }
}

// A lane owned by a running loop, as the controller's is: every thread's step is carried there.
struct LoopOwnedLane {
    LaneLoop loop;
    Core core{loop, [](std::function<void()>) { return false; }};
    Lane lane;
    LoopOwnedLane() { lane.BindToLoop(&core); }
    ~LoopOwnedLane() {
        loop.Stop();
        lane.BindToLoop(nullptr);
    }
};

TEST(LaneClaim, RacingClaimantsOneWins) {
    constexpr int kThreads = 8;
    for (const auto& c : kClaims) {
        for (int round = 0; round < 50; ++round) {
            LoopOwnedLane owned;
            Lane& lane = owned.lane;
            std::atomic<int> winners = 0;
            std::latch start(kThreads);
            {
                std::vector<std::jthread> threads;
                for (int i = 0; i < kThreads; ++i)
                    threads.emplace_back([&] {
                        start.arrive_and_wait();
                        if ((lane.*c.claim)()) ++winners;
                    });
            }
            ASSERT_EQ(winners.load(), 1) << c.name << " round " << round;
        }
    }
}

TEST(LaneClaim, RateQueryFromEachProgress) {
    const struct {
        const char* name;
        bool rateChecked;
        State query;
        RateClaim claim;
    } rows[] = {
        {"fresh visit", false, State::Ready, RateClaim::Query},
        {"rate known", true, State::Done, RateClaim::AlreadyChecked},
        {"scanned ticket asking", false, State::Processing, RateClaim::AlreadyChecked},
        {"refused query given back", false, State::Done, RateClaim::Query},
    };
    for (const auto& row : rows) {
        Lane lane;
        lane.with([&](LaneData& d) {
            d.progress.rateChecked = row.rateChecked;
            d.progress.checkParkingRateState = row.query;
        });
        EXPECT_EQ(lane.TryClaimRateQuery(), row.claim) << row.name;
        if (row.claim == RateClaim::Query) {
            EXPECT_TRUE(lane.GetParkingRateChecked()) << row.name;
            EXPECT_EQ(lane.GetCheckParkingRateState(), State::Processing) << row.name;
            EXPECT_EQ(lane.TryClaimRateQuery(), RateClaim::AlreadyChecked) << row.name << ": second";
        }
    }
}

// Of many presses or card reads at once exactly one wins, and the reset opens the next visit.
TEST(LaneClaim, PrintAndRateQueryOncePerVisit) {
    LoopOwnedLane owned;
    Lane& lane = owned.lane;
    for (int round = 0; round < 2; ++round) {
        std::atomic<int> prints = 0, queries = 0;
        {
            std::vector<std::jthread> callers;
            for (int i = 0; i < 8; ++i)
                callers.emplace_back([&] {
                    if (lane.TryClaimPrint()) ++prints;
                    if (lane.TryClaimRateQuery() == RateClaim::Query) ++queries;
                });
        }
        EXPECT_EQ(prints.load(), 1);
        EXPECT_EQ(queries.load(), 1);
        EXPECT_TRUE(lane.GetPrintedStatus());
        lane.Reset();
    }
}

// A plate check's answer settles its claim only while the lane is at the visit it was made for.
TEST(Lane, PlateCheckStateOfAResetVisitIsDropped) {
    Lane lane;
    ASSERT_TRUE(lane.TryClaimCheckLpr());
    const std::uint64_t visit = lane.Visit();
    lane.SetCheckLprStateOfVisit(visit, State::Done);
    EXPECT_EQ(lane.GetCheckLprState(), State::Done);

    lane.Reset();
    ASSERT_TRUE(lane.TryClaimCheckLpr());
    lane.SetCheckLprStateOfVisit(visit, State::Ready);
    EXPECT_EQ(lane.GetCheckLprState(), State::Processing);
    EXPECT_EQ(lane.Visit(), visit + 1);
}

// Giving a plate check back lets it run again for the vehicle, only while the lane is at the
// visit it was for.
TEST(Lane, PlateCheckGivenBackOnlyToItsVisit) {
    const struct {
        const char* name;
        bool resetBefore;
        bool giveForVisit;  // the visit counted at the claim, or none
        bool givenBack;
    } rows[] = {
        {"same visit", false, true, true},
        {"no visit named", false, false, true},
        {"no visit named after a reset", true, false, true},
        {"visit reset meanwhile", true, true, false},
    };
    for (const auto& row : rows) {
        Lane lane;
        ASSERT_TRUE(lane.TryClaimCheckLpr());
        const std::uint64_t visit = lane.Visit();
        if (row.resetBefore) {
            lane.Reset();
            ASSERT_TRUE(lane.TryClaimCheckLpr());
        }
        lane.SetLPRCheckedStatus(true);
        lane.GiveBackPlateCheck(row.giveForVisit ? std::optional(visit) : std::nullopt);
        EXPECT_EQ(lane.GetCheckLprState(), row.givenBack ? State::Ready : State::Processing) << row.name;
        EXPECT_EQ(lane.GetLPRCheckedStatus(), !row.givenBack) << row.name;
    }
}

TEST(Lane, RateQueryGivenBackMayBeAskedAgain) {
    Lane lane;
    ASSERT_EQ(lane.TryClaimRateQuery(), RateClaim::Query);
    lane.GiveBackRateQuery();
    EXPECT_FALSE(lane.GetParkingRateChecked());
    EXPECT_EQ(lane.GetCheckParkingRateState(), State::Ready);
    EXPECT_EQ(lane.TryClaimRateQuery(), RateClaim::Query);
}

// The operator's reset is refused, and nothing cleared, while the visit is being reported.
TEST(Lane, EndOfVisitRefusedWhileReporting) {
    using Refused = Lane::EndRefused;
    const struct {
        State gateIn, gateOut;
        Refused refused;
    } rows[] = {
        {State::Ready, State::Ready, Refused::None},
        {State::Done, State::Done, Refused::None},
        {State::Processing, State::Ready, Refused::GateInRunning},
        {State::Ready, State::Processing, Refused::GateOutRunning},
        {State::Processing, State::Processing, Refused::GateInRunning},
    };
    for (const auto& row : rows) {
        Lane lane;
        lane.with([&](LaneData& d) {
            d.progress.gateInState = row.gateIn;
            d.progress.gateOutState = row.gateOut;
            d.visit.gate = Record("G");
        });
        EXPECT_EQ(lane.EndVisitUnlessReporting(), row.refused);
        const bool ended = row.refused == Refused::None;
        EXPECT_EQ(lane.Visit(), ended ? 1u : 0u);
        EXPECT_EQ(lane.VisitSnapshot().TransactionId, ended ? "" : "G");
        EXPECT_EQ(lane.GetGateInState(), ended ? State::Ready : row.gateIn);
    }
}

TEST(Lane, LockStateKeepsItsText) {
    const struct {
        const char* text;
        GateLock lock;
    } rows[] = {{"lock", GateLock::Locked}, {"unlock", GateLock::Unlocked}, {"", GateLock::Invalid},
                {"LOCK", GateLock::Invalid}, {"open", GateLock::Invalid}};
    for (const auto& row : rows) {
        Lane lane;
        lane.SetGateLockState(row.text);
        EXPECT_EQ(lane.GetGateLock().lock, row.lock) << row.text;
        EXPECT_EQ(lane.GetGateLockState(), row.text);
    }
    EXPECT_EQ(Lane{}.GetGateLock().lock, GateLock::Invalid);
}

// Applying a lock marks the barrier opening for the caller to open it; anything else leaves the
// barrier where it is.
TEST(Lane, AppliedLockOpensTheBarrier) {
    const struct {
        const char* text;
        GateLock lock;
        GatePosition after;
    } rows[] = {{"lock", GateLock::Locked, GatePosition::Opening},
                {"unlock", GateLock::Unlocked, GatePosition::Closed},
                {"bogus", GateLock::Invalid, GatePosition::Closed}};
    for (const auto& row : rows) {
        Lane lane;
        lane.SetGatePosition(GatePosition::Closed);
        EXPECT_EQ(lane.ApplyGateLock(row.text), row.lock) << row.text;
        EXPECT_EQ(lane.GetGatePosition(), row.after) << row.text;
        EXPECT_EQ(lane.GetGateLockState(), row.text);
    }
}

TEST(Lane, PositionTexts) {
    const std::pair<GatePosition, const char*> positions[] = {{GatePosition::Opening, "opening"},
                                                              {GatePosition::Opened, "opened"},
                                                              {GatePosition::Closing, "closing"},
                                                              {GatePosition::Closed, "closed"}};
    for (const auto& [position, text] : positions) EXPECT_EQ(virerud::lane::GatePositionText(position), text);
}

// Which record a succeeded visit shows and prints from follows from how it was paid.
TEST(Lane, SucceededVisitByItsRoute) {
    const struct {
        const char* name;
        bool exitGate;
        std::string chargeCard;
        PaidBy route;
        std::string shown;    // transaction id of the record shown
        std::string receipt;  // and of the one the receipt is printed from
    } rows[] = {
        {"card exit", true, "BRI", PaidBy::Card, "C", "C"},
        {"exit without card", true, "", PaidBy::Gate, "G", "G"},
        {"entry ignores a charge", false, "BRI", PaidBy::Gate, "G", "G"},
    };
    for (const auto& row : rows) {
        Lane lane;
        lane.with([&](LaneData& d) {
            d.visit.gate = Record("G");
            d.visit.charge = Record("C", row.chargeCard);
            d.visit.charge.EWalletType = "kept";
        });
        const auto paid = lane.VisitSucceeded(row.exitGate);
        EXPECT_EQ(paid.route, row.route) << row.name;
        EXPECT_EQ(paid.data.TransactionId, row.shown) << row.name;
        lane.with([&](const LaneData& d) {
            EXPECT_EQ(d.visit.ForReceipt().TransactionId, row.receipt) << row.name;
            EXPECT_TRUE(d.visit.receipt.EWalletType.empty()) << row.name << ": the e-wallet is not copied";
        });
    }
}

TEST(Lane, StringsNeverSeenHalfWritten) {
    LoopOwnedLane owned;
    Lane& lane = owned.lane;
    const std::string a(200, 'a'), b(200, 'b');
    lane.SetGateLockState(a);
    std::atomic<bool> torn = false;
    {
        std::jthread writer([&](std::stop_token st) {
            for (int i = 0; !st.stop_requested() && i < 20000; ++i) lane.SetGateLockState(i % 2 ? a : b);
        });
        for (int i = 0; i < 20000; ++i) {
            const std::string s = lane.GetGateLockState();
            if (s != a && s != b) torn = true;
        }
    }
    EXPECT_FALSE(torn);
}

// The loop owns the state: a step asked for on another thread runs on the loop's thread; once
// the loop has stopped, the threads still ending run theirs themselves.
TEST(Lane, StepsRunOnTheOwningLoopAndWhereTheyAreOnceItStopped) {
    LoopOwnedLane owned;
    std::thread::id ranOn;
    owned.lane.with([&](LaneData& d) {
        ranOn = std::this_thread::get_id();
        ++d.visitCount;
    });
    std::thread::id loopThread;
    ASSERT_TRUE(owned.core.Call([&] { loopThread = std::this_thread::get_id(); }));
    EXPECT_EQ(ranOn, loopThread);
    EXPECT_NE(ranOn, std::this_thread::get_id());

    owned.loop.Stop();
    EXPECT_EQ(owned.lane.with([&](LaneData& d) {
        ranOn = std::this_thread::get_id();
        return d.visitCount;
    }), 1u);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

// A step inside a step would see the state half changed; it ends the process instead.
TEST(LaneDeathTest, StepInsideAStepEndsTheProcess) {
    Lane lane;
    EXPECT_DEATH(lane.with([&](LaneData&) { return lane.Visit(); }), "inside another step");
}

}  // namespace
