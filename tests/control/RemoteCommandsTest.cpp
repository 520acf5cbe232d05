#include "control/RemoteCommands.hpp"

#include "control/AnswerWait.hpp"
#include "control/CardCharges.hpp"
#include "control/Completion.hpp"
#include "control/ExitPayment.hpp"
#include "control/FakeCardSession.hpp"
#include "control/HelpRequests.hpp"
#include "control/LaneState.hpp"
#include "control/TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace virerud::control {
namespace {

using namespace std::chrono_literals;

struct RemoteCommandsFixture;
lane::Co<> Took(RemoteCommandsFixture* f, std::string call);

// The remote commands on a manual loop over a fake board, display, card session and back end,
// with the lane's own exit payment and completion; every other hook only records its name.
struct RemoteCommandsFixture : ::testing::Test {
    logger::LoggerSync log{"CONTROL", true};
    LaneState lane;
    FakeSignals signals;
    FakeDisplay display;
    TaskGroup tasks;
    FakeCardSession card;
    ManualLane manual;
    lane::LifeCycleTracking tracking;
    HelpDesk help{log,
                  [](const backend::HelpRequest&) -> backend::BackendResult<> { return {}; },
                  lane.params, lane.flag, [] { return std::string("2024-01-01 10:00:00"); }};
    // The back end as far as the completion asks it: each exit recorded, answered with an ID.
    struct ExitBackend : QuietBackend {
        RemoteCommandsFixture& f;
        explicit ExitBackend(RemoteCommandsFixture& fixture) : f(fixture) {}
        backend::WithError<std::string> GateOut(const backend::GateOutRequest&) override {
            f.Called("gate out");
            return {"TRX-OUT", std::nullopt};
        }
    } backend{*this};
    // The lane's completion: its barrier opening is the exit's success.
    Completion completion{log,     lane,    signals,  display,
                          tracking, help,   manual.core, backend, card,
                          Completion::Hooks{.openBarrier = [this] { Called("success"); },
                                            .stopQrisPoll = [] {},
                                            .clearTrackingCode = [] {},
                                            .prompt = [](const std::string&) {},
                                            .usedMemory = []() -> Result<std::uint64_t> { return 0; }}};
    Qris qris{log, lane, signals, display, manual.core,
              Qris::Hooks{[](const std::string&, const std::string&, const std::string&)
                              -> backend::BackendResult<std::string> { return std::string("QR"); },
                          [](const std::string&) { return backend::WithError<std::int64_t>{500, std::nullopt}; },
                          [] { return false; }}};
    // The lane's exit payment, which shows an operator's rate and lets a free exit out.
    AnswerWaits waits{manual.loop, display, [] { return 10; }};
    CardCharges charges{log, lane, signals, help, manual.core};
    ExitPayment exitPayment{
        log,   lane, manual.core, signals, display, backend, card, waits, qris, charges, help,
        ExitPayment::Hooks{.exitIfFree = [this](std::int64_t rate) { return completion.ExitIfFree(rate); },
                           .reportExit = [this](backend::GateOutRequest req,
                                                ExitSteps steps) { return completion.ReportExit(std::move(req), std::move(steps)); },
                           .transactionSuccess = [this] { completion.TransactionSuccess(); },
                           .prompt = [](const std::string&) {},
                           .promptNow = [](const std::string&) {}}};
    std::mutex mu;
    std::vector<std::string> calls;  // guarded by mu

    std::function<void()> Record(std::string name) {
        return [this, name] { Called(name); };
    }
    void Called(const std::string& name) {
        std::lock_guard lock(mu);
        calls.push_back(name);
    }
    std::vector<std::string> Calls() {
        std::lock_guard lock(mu);
        return calls;
    }

    RemoteCommands remote{
        log, lane, signals, display, card, manual.core,
        RemoteCommands::Hooks{
            .openBarrier = Record("open"),
            .closeBarrier = Record("close"),
            .loop1Fall = Record("loop1 fall"),
            .loop1Rise = Record("loop1 rise"),
            .loop2Fall = Record("loop2 fall"),
            .loop2Rise = Record("loop2 rise"),
            .setLoopCvState = [this](int loop, bool state) { Called("cv" + std::to_string(loop) + (state ? " on" : " off")); },
            .resetLane = Record("reset"),
            .resetLaneUnlessReporting = [] { return lane::Lane::EndRefused::None; },
            .startVisit = Record("visit"),
            .checkPlate = Record("plate check"),
            .cardEntry = [this](std::string type, std::string number) { return Took(this, "entry " + type + " " + number); },
            .cardExit = [this](std::string type, std::string number) { return Took(this, "exit " + type + " " + number); },
            .showOperatorRate =
                [this](lane::TransactionData visit) {
                    ExitPayment::RateShown shown{std::move(visit), true};
                    return exitPayment.ShowRate(std::move(shown));
                },
            .playPrompt = [this](const std::string&) { Called("prompt"); },
            .applyPropertyEffects = [this](const PropertyEffects&) { Called("effects"); },
            .exit = [this](int) { Called("exit"); }}};

    void SetGate(const std::string& type) {
        lane.params.Write([&](backend::Gate& g, backend::Pinout&) {
            g.Type = type;
            g.GateID = "G1";
            g.LocationID = 7;
        });
    }
};

std::string RefusalOf(const Result<>& answer) { return answer ? "" : answer.error().text; }

// A flow of another area: records that it ran.
lane::Co<> Took(RemoteCommandsFixture* f, std::string call) {
    f->Called(call);
    co_return;
}

// Keeps a flow's answer where the test reads it.
lane::Co<> Answer(lane::Co<Result<>> flow, std::optional<Result<>>* out) { *out = co_await std::move(flow); }

server::SetParkingRateRequest Rate(std::string trxId, std::string plate, std::string qris = "") {
    return {.TransactionID = std::move(trxId), .QrisValue = std::move(qris), .PlateNumber = std::move(plate)};
}

server::SetNfcRequest Card(std::string type, std::string number) {
    return {.Status = 1, .Raw = "raw", .CardType = std::move(type), .CardNumber = std::move(number)};
}

// The refusals the operator reads, each in the lane state that earns it.
TEST_F(RemoteCommandsFixture, RefusesEachCommandOutOfPlaceWithItsOwnText) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<Result<>()> command;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"plate without vehicle", [] {}, [&] { return remote.SetLpr({.TransactionID = "T", .PlateNumber = "B1", .LprDetected = 1}); },
         "there is no vehicle detected"},
        {"plate after the rate",
         [&] {
             signals.loop1 = true;
             lane.flag.with([](lane::LaneData& d) { d.progress.rateChecked = true; });
         },
         [&] { return remote.SetLpr({.TransactionID = "T", .PlateNumber = "B1", .LprDetected = 1}); },
         "parking rate has been checked. Please reset gate to retry the transaction"},
        {"unknown gate state", [] {}, [&] { return remote.SetGateState({.State = "half"}); },
         "invalid state"},
        {"close over loop 2", [&] { signals.loop2 = true; },
         [&] { return remote.SetGateState({.State = "close"}); },
         "can not close gate. a vehicle detected in front of gate"},
        {"unknown lock", [] {}, [&] { return remote.SetLockState({.State = "ajar"}); }, "ajar is invalid command"},
        {"card service silent", [] {}, [&] { return remote.SetNfcStatus({.Status = 0}); }, "status should be 1"},
        {"rate at the entry", [&] { SetGate("in"); },
         [&] { return remote.SetParkingRate(Rate("T", "B1"), {.Rate = 5000}); },
         "can not set parking rate in virerud in"},
        {"rate without plate", [&] { signals.loop1 = true; },
         [&] { return remote.SetParkingRate(Rate("T", "B1"), {.Rate = 5000}); },
         "there is no LPR data, please set LPR first"},
        {"loop 1 status", [] {}, [&] { return remote.CvLoopEvent({.LoopStatus = "up", .LoopType = "loop1"}); }, "wrong loop status"},
        {"loop 2 status", [] {}, [&] { return remote.CvLoopEvent({.LoopStatus = "up", .LoopType = "loop2"}); }, "wrong loop  status"},
        {"loop type", [] {}, [&] { return remote.CvLoopEvent({.LoopStatus = "fall", .LoopType = "loop3"}); }, "wrong loop type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lane.flag.with([](lane::LaneData& d) { d = lane::LaneData{}; });
        signals.loop1 = false;
        signals.loop2 = false;
        SetGate("out");
        c.arrange();
        EXPECT_EQ(RefusalOf(c.command()), c.refusal);
        EXPECT_TRUE(Calls().empty());
    }
}

// A card report reaches the entry or the exit, by the gate's kind, only for a supported card under a recognised plate.
TEST_F(RemoteCommandsFixture, CardReportGoesToItsSideOnlyWhenTheLaneIsReady) {
    SetGate("in");
    EXPECT_TRUE(remote.SetNfc(Card("Unknown Card", "42")));
    EXPECT_TRUE(remote.SetNfc(Card("BCA Flazz", "42")));  // no vehicle yet
    signals.loop1 = true;
    EXPECT_TRUE(remote.SetNfc(Card("BCA Flazz", "42")));  // no plate yet
    lane.flag.withVisit([](lane::TransactionData& t) { t.LprDetected = true; });
    EXPECT_TRUE(remote.SetNfc(Card("BCA Flazz", "42")));
    SetGate("out");
    EXPECT_TRUE(remote.SetNfc(Card("KTM Card", "43")));  // only at sites of the ORLO kind
    EXPECT_TRUE(remote.SetNfc(Card("Mandiri E-Money", "44")));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"entry BCA Flazz 42", "exit Mandiri E-Money 44"}));
    EXPECT_EQ(display.Read([&] { return display.messages; }),
              (std::vector<std::string>{"/alert Kartu prepaid yang Anda gunakan tidak didukung oleh sistem [420]",
                                        "/alert Kartu prepaid yang Anda gunakan tidak didukung oleh sistem [420]"}));
}

// A rate of nothing settles the exit at once: paid screen, exit reported once, the lane completed.
TEST_F(RemoteCommandsFixture, FreeRateReportsTheExitOnce) {
    SetGate("out");
    signals.loop1 = true;
    lane.flag.SetGateOutState(lane::State::Ready);
    ASSERT_TRUE(remote.SetParkingRate(Rate("T", "B1"), {}));
    // All of it on the loop before the answer: nothing to wait for.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"gate out", "success"}));
    EXPECT_EQ(lane.flag.GetGateOutState(), lane::State::Done);
    EXPECT_EQ(display.Read([&] { return display.messages; }), (std::vector<std::string>{"/payment Transaksi sudah dibayar"}));
    EXPECT_EQ(RefusalOf(remote.SetParkingRate(Rate("T", "B1"), {})),
              "transaction already completed");
}

// A free exit opens the gate and reports it even while the shared task queue refuses work.
TEST_F(RemoteCommandsFixture, FreeExitIsNotRefusedByAFullTaskQueue) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::size_t taken = 0;
    while (tasks.TryStart([released] { released.wait(); })) ++taken;
    ASSERT_GT(taken, 0u);
    SetGate("out");
    signals.loop1 = true;
    lane.flag.SetGateOutState(lane::State::Ready);
    ASSERT_TRUE(remote.SetParkingRate(Rate("T", "B1"), {}));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"gate out", "success"}));
    release.set_value();
}

// A rate to pay is in force before the answer, which follows half a second later by the loop's
// clock; the loop runs other steps meanwhile.
TEST_F(RemoteCommandsFixture, RateToPayIsAnsweredAfterItsPause) {
    SetGate("out");
    signals.loop1 = true;
    lane.flag.withVisit([](lane::TransactionData& t) { t.LprDetected = true; });
    std::optional<Result<>> answer;
    ASSERT_TRUE(manual.core.Spawn(Answer(remote.ParkingRateFlow(Rate("T", "B1", "QR-1"), {.Rate = 7000}), &answer)));
    manual.Advance(499ms);
    EXPECT_FALSE(answer.has_value());
    EXPECT_EQ(card.Calls(), (std::vector<std::string>{"charge after operator rate"}));
    EXPECT_TRUE(lane.flag.GetParkingRateChecked());
    EXPECT_EQ(display.Read([&] { return display.messages; }),
              (std::vector<std::string>{"/payment Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran"}));
    EXPECT_TRUE(remote.GetGateState());  // another command meanwhile
    manual.Advance(1ms);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(*answer);
}

// The operator's QRIS code is shown as given; asked to generate one, or given none, the exit's
// payment screen waits for a generated code, never for the code of an earlier rate.
TEST_F(RemoteCommandsFixture, OperatorRateShowsTheOperatorsQrisOrAGeneratedOne) {
    struct Case {
        const char* qris;
        bool generate;
        const char* shown;
        const char* message;
    };
    const Case cases[] = {{"QR-1", false, "QR-1", "Scan QRIS di bawah untuk pembayaran cashless"},
                          {"QR-1", true, "loading", "QRIS dalam proses"},
                          {"", false, "loading", "QRIS dalam proses"}};
    // The payment screens but those of a generated code ("QR"), which come on their own, at any
    // time: this case's or, late, the case's before.
    const auto rateScreens = [&] {
        std::vector<display::PaymentValues> own;
        for (const auto& p : display.Read([&] { return display.payments; }))
            if (p.qris != "QR") own.push_back(p);
        return own;
    };
    SetGate("out");
    signals.loop1 = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.qris + std::string(c.generate ? " generate" : ""));
        lane.flag.with([](lane::LaneData& d) { d = lane::LaneData{}; });
        lane.flag.withVisit([](lane::TransactionData& t) {
            t.LprDetected = true;
            t.QRIS = "OLD";
        });
        server::SetParkingRateRequest request = Rate("T", "B1", c.qris);
        request.GenerateQris = c.generate;
        const std::size_t seen = rateScreens().size();
        std::optional<Result<>> answer;
        ASSERT_TRUE(manual.core.Spawn(Answer(remote.ParkingRateFlow(request, {.Rate = 7000, .Fine = 500}), &answer)));
        manual.Advance(500ms);
        ASSERT_TRUE(answer.has_value() && *answer);
        std::vector<display::PaymentValues> screens = rateScreens();
        screens.erase(screens.begin(), screens.begin() + static_cast<std::ptrdiff_t>(seen));
        ASSERT_FALSE(screens.empty());
        for (const auto& screen : screens) EXPECT_NE(screen.qris, "OLD");
        const display::PaymentValues& shown = screens.front();
        EXPECT_EQ(shown.qris, c.shown);
        EXPECT_EQ(shown.qrisMessage, c.message);
        EXPECT_EQ(shown.licensePlate, "B1");
        EXPECT_EQ(shown.price, "Rp 7.000");
        EXPECT_EQ(shown.fine, "Rp 500");
        EXPECT_EQ(shown.totalPrice, "Rp 7.500");
    }
}

// A flood of commands that the loop's bounded queue cannot take: each is refused at once, and
// none of them runs later.
TEST_F(RemoteCommandsFixture, CommandsTheLoopCannotTakeAreRefusedAndNeverRunLater) {
    SetGate("out");
    signals.loop1 = true;
    while (manual.loop.Post([] {})) {
    }
    EXPECT_EQ(RefusalOf(remote.SetGateState({.State = "open"})), "the lane did not take the command");
    EXPECT_EQ(RefusalOf(remote.ResetTransaction({})), "the lane did not take the command");
    EXPECT_EQ(RefusalOf(remote.SetParkingRate(Rate("T", "B1"), {})), "the lane did not take the command");
    manual.Settle();
    EXPECT_TRUE(Calls().empty());
    EXPECT_FALSE(lane.flag.GetTransactionStatus());
    EXPECT_TRUE(display.Shown().empty());
}

// An update for another location or gate changes nothing and is still answered.
TEST_F(RemoteCommandsFixture, PropertyUpdateForAnotherGateIsSkipped) {
    SetGate("out");
    server::GatePropertyUpdate update;
    update.GateID = "G2";
    EXPECT_EQ(remote.UpdateProperty({.LocationID = 8, .Data = update}).value(), 0);
    EXPECT_EQ(remote.UpdateProperty({.LocationID = 7, .Data = update}).value(), 0);
    EXPECT_TRUE(Calls().empty());
}

}  // namespace
}  // namespace virerud::control
