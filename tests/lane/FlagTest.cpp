/*
 * Checks the lane's shared flags from one thread and then from several. The first tests pin which
 * values a fresh object, InitHardwareState and Reset leave behind. The claim tests run one table
 * of member pointers through the Ready, Processing and Done states, first in sequence and then
 * with threads racing for the same step. The last test reads a string while another thread
 * rewrites it.
 */
#include "lane/Flag.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

using virerud::lane::Flag;
using virerud::lane::HardwareState;
using virerud::lane::State;

namespace {

// Gathers the nine switches so that one comparison covers them all. The values are positional and
// must follow the field order of HardwareState.
HardwareState Switches(const Flag& f) {
    return HardwareState{f.GetNFCScannerState(),   f.GetQRScannerState(),         f.GetEmoneyScannerState(),
                         f.GetPrinterState(),      f.GetEmergencyButtonState(),   f.GetTicketButtonState(),
                         f.GetIntercomState(),     f.GetMonitorState(),           f.GetSpeakerState()};
}

TEST(Flag, InitHardwareStateTurnsOnAllButIntercom) {
    Flag f;
    EXPECT_EQ(Switches(f), HardwareState{});
    f.InitHardwareState();
    EXPECT_EQ(Switches(f), (HardwareState{true, true, true, true, true, true, false, true, true}));
}

TEST(Flag, ResetClearsProgressAndKeepsLaneState) {
    Flag f;
    f.InitHardwareState();
    // Printer off and intercom on are the reverse of what InitHardwareState sets, so a Reset that
    // restored those defaults would fail the comparison with the snapshot below.
    f.SetPrinterState(false);
    f.SetIntercomState(true);
    // Too large for 32 bits, so a narrowed timestamp would show up as well.
    f.SetNFCLastUpdate(1738300000123);
    f.SetGateLockState("lock");
    f.SetGatePosition("opened");
    f.SetParkingRateChecked(true);
    f.SetTransactionStatus(true);
    f.SetPrintedStatus(true);
    f.SetLPRCheckedStatus(true);
    f.SetCheckParkingRateErrorCode(424);
    f.SetAskHelpType("payment_cash");
    for (auto set : {&Flag::SetCheckLprState, &Flag::SetCheckParkingRateState, &Flag::SetGateInState,
                     &Flag::SetGateOutState, &Flag::SetLoop1FallState, &Flag::SetLoop1RiseState,
                     &Flag::SetLoop2FallState, &Flag::SetLoop2RiseState})
        (f.*set)(State::Done);
    const HardwareState before = Switches(f);

    f.Reset();

    EXPECT_EQ(Switches(f), before);
    EXPECT_EQ(f.GetNFCLastUpdate(), 1738300000123);
    EXPECT_EQ(f.GetGateLockState(), "lock");
    EXPECT_EQ(f.GetGatePosition(), "opened");
    EXPECT_FALSE(f.GetParkingRateChecked());
    EXPECT_FALSE(f.GetTransactionStatus());
    EXPECT_FALSE(f.GetPrintedStatus());
    EXPECT_FALSE(f.GetLPRCheckedStatus());
    EXPECT_EQ(f.GetCheckParkingRateErrorCode(), 0);
    EXPECT_EQ(f.GetAskHelpType(), "");
    for (auto get : {&Flag::GetCheckLprState, &Flag::GetCheckParkingRateState, &Flag::GetGateInState,
                     &Flag::GetGateOutState, &Flag::GetLoop1FallState, &Flag::GetLoop1RiseState,
                     &Flag::GetLoop2FallState, &Flag::GetLoop2RiseState})
        EXPECT_EQ((f.*get)(), State::Ready);
}

// One claimable step: the call that takes it, plus the setter and getter of the state behind it,
// so the same test body serves every step.
struct ClaimCase {
    const char* name;
    bool (Flag::*claim)();
    void (Flag::*set)(State);
    State (Flag::*get)() const;
    bool doneRefuses;  // loop handlers run again after Done; once-per-visit steps do not
};

const ClaimCase kClaims[] = {
    {"loop1Fall", &Flag::TryClaimLoop1Fall, &Flag::SetLoop1FallState, &Flag::GetLoop1FallState, false},
    {"loop1Rise", &Flag::TryClaimLoop1Rise, &Flag::SetLoop1RiseState, &Flag::GetLoop1RiseState, false},
    {"loop2Fall", &Flag::TryClaimLoop2Fall, &Flag::SetLoop2FallState, &Flag::GetLoop2FallState, false},
    {"loop2Rise", &Flag::TryClaimLoop2Rise, &Flag::SetLoop2RiseState, &Flag::GetLoop2RiseState, false},
    {"checkLpr", &Flag::TryClaimCheckLpr, &Flag::SetCheckLprState, &Flag::GetCheckLprState, true},
    {"checkParkingRate", &Flag::TryClaimCheckParkingRate, &Flag::SetCheckParkingRateState,
     &Flag::GetCheckParkingRateState, true},
    {"gateIn", &Flag::TryClaimGateIn, &Flag::SetGateInState, &Flag::GetGateInState, true},
    {"gateOut", &Flag::TryClaimGateOut, &Flag::SetGateOutState, &Flag::GetGateOutState, true},
};

TEST(FlagClaim, ReadyClaimsProcessingRefusesDoneDependsOnStep) {
    for (const auto& c : kClaims) {
        Flag f;
        EXPECT_TRUE((f.*c.claim)()) << c.name;
        EXPECT_EQ((f.*c.get)(), State::Processing) << c.name;
        EXPECT_FALSE((f.*c.claim)()) << c.name << ": second claim while the first holds it";

        (f.*c.set)(State::Done);
        // For loop1Fall a claim at Done succeeds and the state returns to Processing; for checkLpr
        // it is refused and the state stays Done. Reset therefore starts from a different state in
        // the two groups, and both must be claimable afterwards.
        EXPECT_EQ((f.*c.claim)(), !c.doneRefuses) << c.name << " at Done";
        EXPECT_EQ((f.*c.get)(), c.doneRefuses ? State::Done : State::Processing) << c.name;

        f.Reset();
        EXPECT_TRUE((f.*c.claim)()) << c.name << " after Reset";
    }
}

TEST(FlagClaim, RacingClaimantsOneWins) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 50;
    for (const auto& c : kClaims) {
        for (int round = 0; round < kRounds; ++round) {
            // A fresh object each round, because the winning claim leaves the step in Processing
            // and nobody could win again.
            Flag f;
            std::atomic<int> winners = 0;
            std::latch start(kThreads);
            {
                std::vector<std::jthread> threads;
                for (int i = 0; i < kThreads; ++i)
                    threads.emplace_back([&] {
                        // The latch holds the threads until all eight have arrived, so that their
                        // claims overlap. A claim that tested and set the state in two separate
                        // steps could then let two of them win.
                        start.arrive_and_wait();
                        if ((f.*c.claim)()) ++winners;
                    });
            }
            // The jthreads have joined at the end of the block above, so the count is final.
            ASSERT_EQ(winners.load(), 1) << c.name << " round " << round;
        }
    }
}

TEST(Flag, StringsNeverSeenHalfWritten) {
    Flag f;
    // 200 equal characters are too long for the usual in-object string buffer, and a mix of old
    // and new contents matches neither a nor b.
    const std::string a(200, 'a'), b(200, 'b');
    // Set before the writer starts; otherwise the first reads could return the initial value and
    // count as torn.
    f.SetGatePosition(a);
    std::atomic<bool> torn = false;
    {
        std::jthread writer([&](std::stop_token st) {
            // Starts with b and alternates. Leaving the block requests a stop and joins, so the
            // writer does not outlive the reader's loop for long.
            for (int i = 0; !st.stop_requested() && i < 20000; ++i) f.SetGatePosition(i % 2 ? a : b);
        });
        for (int i = 0; i < 20000; ++i) {
            const std::string s = f.GetGatePosition();
            if (s != a && s != b) torn = true;
        }
    }
    EXPECT_FALSE(torn);
}

}  // namespace
