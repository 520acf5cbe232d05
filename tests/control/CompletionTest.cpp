/*
 * Checks how a visit is brought to its end: reported to the back end, shown as a success, and
 * cleared for the next vehicle. An exit first claims the lane's gate-out state, is sent to the
 * back end, and depending on the answer completes or gives the claim back; completing it marks the
 * visit paid, opens the gate, and shows and plays the farewell. A reset clears the visit and may
 * restart the display when the board is short of memory. The tests share one lane record, through
 * which the steps see a visit that ended meanwhile, and a recorded list of what the completion
 * asked of other areas.
 */
#include "control/Completion.hpp"

#include "control/LaneState.hpp"
#include "control/FakeCardSession.hpp"
#include "control/TestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

namespace virerud::control {
namespace {

using namespace std::chrono_literals;
using lane::State;

// The completion over a fake board and display, recording what it asks of the other areas.
struct CompletionFixture : ::testing::Test {
    logger::LoggerSync log{"CONTROL", true};
    LaneState lane;
    FakeSignals signals;
    FakeDisplay display;
    lane::LifeCycleTracking tracking;
    std::mutex mu;
    std::vector<std::string> events;                  // guarded by mu
    std::vector<backend::GateOutRequest> exitsSent;   // guarded by mu
    // While set, every exit report is answered with this error in place of an ID.
    std::optional<backend::BackendError> exitRefusal;
    std::atomic<std::uint64_t> usedBytes{0};  // read by the memory check on a timer thread
    HelpDesk help{log,
                  [this](const backend::HelpRequest& req) -> backend::BackendResult<> {
                      Record("help " + req.type);
                      return {};
                  },
                  lane.params, lane.flag, [] { return std::string("2024-01-01 10:00:00"); }};
    // The back end: records each exit reported and answers with its ID, or the refusal set.
    struct ExitBackend : QuietBackend {
        CompletionFixture& f;
        // Runs after the request is recorded and before the answer is built, which lets a test
        // change the lane while a report is under way.
        std::function<void()> whileAnswering;  // run as the back end answers
        explicit ExitBackend(CompletionFixture& fixture) : f(fixture) {}
        backend::WithError<std::string> GateOut(const backend::GateOutRequest& req) override {
            {
                // Released before whileAnswering runs, so that step may itself record events under
                // the same mutex.
                std::lock_guard lock(f.mu);
                f.exitsSent.push_back(req);
            }
            if (whileAnswering) whileAnswering();
            backend::WithError<std::string> answer;
            // An answer holds either the error or an ID made from the request: transaction VISIT
            // is answered with OUT-VISIT.
            if (f.exitRefusal) answer.error = f.exitRefusal;
            else answer.value = "OUT-" + req.trxId;
            return answer;
        }
        // The entry's and the rate query's calls: not the completion's.
    } backend{*this};
    // The card session: what the completion asks of it among the other areas' calls.
    struct RecordingCard : FakeCardSession {
        CompletionFixture& f;
        explicit RecordingCard(CompletionFixture& fixture) : f(fixture) {}
        void Paid() override { f.Record("card session paid"); }
        void Reset() override { f.Record("card session reset"); }
    } card{*this};
    ManualLane manual;
    // Builds a new set of hooks on each call, so a second completion made within a test records
    // into the same list.
    Completion::Hooks Recording() {
        return Completion::Hooks{[this] { Record("open"); },
                                 [this] { Record("qris poll stopped"); },
                                 [this] { Record("tracking code cleared"); },
                                 [this](const std::string& file) { Record("prompt " + file); },
                                 [this]() -> Result<std::uint64_t> { return usedBytes.load(); }};
    }
    // Last of the members, since it is built from those above it and its hooks write to the event
    // list.
    Completion completion{log, lane, signals, display, tracking, help, manual.core, backend, card, Recording()};

    void SetUp() override { SetGate("out"); }
    // With no restart delay a display restart is due at once, and Advance(0s) is enough to run it.
    void SetGate(const std::string& type, std::int64_t restartDelay = 0) {
        lane.params.Write([&](backend::Gate& g, backend::Pinout&) {
            g.Type = type;
            g.GateID = "G1";
            g.RestartFeDelay = restartDelay;
        });
    }
    void Record(const std::string& what) {
        std::lock_guard lock(mu);
        events.push_back(what);
    }
    // Tells whether a step happened since the list was last cleared, not how often or in what
    // order.
    bool Saw(const std::string& what) {
        std::lock_guard lock(mu);
        return std::find(events.begin(), events.end(), what) != events.end();
    }
    // The values give the texts expected on screen: 5000 and a fine of 1000 make a total of 6.000,
    // and 08:00:00 to 09:05:07.250 is 1 hour, 5 minutes and 7.250 seconds. An empty card type
    // stands for a visit not paid by card, so the payment method stays empty too.
    static void Fill(lane::TransactionData& t, const std::string& trx, const std::string& cardType) {
        t.TransactionId = trx;
        t.LicensePlate = "B 1 AB";
        t.InDate = "2025-01-31 08:00:00";
        t.OutDate = "2025-01-31 09:05:07.250";
        t.InDateLocal = "2025-01-31 08:00:00";
        t.Price = lane::Rupiah(5000);
        t.Fine = lane::Rupiah(1000);
        t.CardType = cardType;
        t.CardBalance = 12000;
        t.PaymentMethod = cardType.empty() ? "" : "Prepaid Card";
    }
};

// The charge record is shown only when it was filled and the gate is an exit. The entry row fills
// one as well and still has to show the visit's own record.
TEST_F(CompletionFixture, SuccessShowsTheVisitThePaymentWasMadeFor) {
    struct Case {
        const char* name;
        const char* gateType;
        bool cardCharged;  // a card charge's record is kept apart from the visit
        const char* trxShown;
        const char* balance;
        bool ticketCopy;
    };
    const Case cases[] = {
        {"card-paid exit", "out", true, "CARD", "Rp 12.000", true},
        {"exit paid otherwise", "out", false, "VISIT", "", false},
        {"entry", "in", true, "VISIT", "", false},
    };
    for (const auto& c : cases) {
        SetGate(c.gateType);
        lane.flag.Reset();
        lane.flag.with([&](lane::LaneData& d) {
            // Empties both the visit and the charge record, or the charge of the card-paid row
            // would still be there in the row after it.
            d.visit = {};
            Fill(d.visit.gate, "VISIT", "");
            d.visit.gate.LicensePlate = std::string("visit ") + c.name;
            if (c.cardCharged) {
                Fill(d.visit.charge, "CARD", "Mandiri");
                d.visit.charge.LicensePlate = std::string("card ") + c.name;
            }
        });
        completion.TransactionSuccess();
        manual.Settle();

        EXPECT_TRUE(Saw("open")) << c.name;
        EXPECT_TRUE(lane.flag.GetTransactionStatus()) << c.name;
        // The plate names both the record and the row, so a match proves which record was shown
        // and that the screen is not left from an earlier row.
        const std::string plate = std::string(std::string(c.trxShown) == "CARD" ? "card " : "visit ") + c.name;
        if (std::string(c.gateType) == "out") {
            const auto shown = display.Read([&] { return display.gateOuts.back(); });
            EXPECT_EQ(shown.message, "Selamat Jalan") << c.name;
            EXPECT_EQ(shown.licensePlate, plate) << c.name;
            // The visit's own record holds a balance of 12000 too, yet an exit not paid by card
            // shows none.
            EXPECT_EQ(shown.cardBalance, c.balance) << c.name;
            EXPECT_EQ(shown.price, "Rp 5000") << c.name;
            EXPECT_EQ(shown.totalPrice, "Rp 6.000") << c.name;
            EXPECT_EQ(shown.duration, "1 jam 5 menit 7.250 detik") << c.name;
            EXPECT_TRUE(Saw("prompt ./media/v2/selamat_jalan.mp3")) << c.name;
            EXPECT_TRUE(Saw("card session paid")) << c.name;
        } else {
            const auto shown = display.Read([&] { return display.gateIns.back(); });
            EXPECT_EQ(shown.message, "Selamat Datang") << c.name;
            EXPECT_EQ(shown.licensePlate, plate) << c.name;
            EXPECT_TRUE(Saw("prompt ./media/v2/selamat_datang.mp3")) << c.name;
        }
        const lane::VisitRecord after = lane.flag.with([](const lane::LaneData& d) { return d.visit; });
        // A card-paid exit leaves its charge behind as the receipt; the other rows leave the
        // receipt empty.
        EXPECT_EQ(after.receipt.TransactionId, c.ticketCopy ? "CARD" : "") << c.name;
        // The charge record is emptied in every row, including the entry that did not use it, so
        // it cannot pass to the next visit.
        EXPECT_TRUE(after.charge.CardType.empty()) << c.name;
    }
}

// Another area's accepted visit is an event after that area's step, and only for its own visit.
TEST_F(CompletionFixture, ASuccessHandedOverRunsAfterTheStepAndNotForTheNextVisit) {
    for (const bool resetFirst : {false, true}) {
        lane.flag.EndVisit();
        lane.flag.withVisit([](lane::TransactionData& t) { Fill(t, "VISIT", ""); });
        {
            std::lock_guard lock(mu);
            events.clear();
        }
        // The handover is made inside a step of the loop, as another area would make it. The
        // status must still be unset within that step, since the success runs only as a later one.
        manual.core.Call([&] {
            completion.TransactionSucceeded();
            EXPECT_FALSE(lane.flag.GetTransactionStatus()) << "within the handing step";
            // The visit ends after the handover but before the success gets to run, which then
            // finds its visit gone and neither opens the gate nor marks the lane paid.
            if (resetFirst) lane.flag.EndVisit();
        });
        manual.Settle();
        EXPECT_EQ(lane.flag.GetTransactionStatus(), !resetFirst) << resetFirst;
        EXPECT_EQ(Saw("open"), !resetFirst) << resetFirst;
    }
}

TEST_F(CompletionFixture, ResetClearsTheVisitAndTheExitsPaymentState) {
    lane.flag.withVisit([](lane::TransactionData& t) { Fill(t, "VISIT", ""); });
    lane.flag.SetTransactionStatus(true);
    lane.flag.SetGateOutState(State::Done);
    // 100 MB is far below the restart limit, so the memory check adds no restart to this reset.
    usedBytes = 100ull << 20;
    completion.ResetLane();
    EXPECT_EQ(display.Shown().front(), "standby");
    EXPECT_TRUE(lane.flag.VisitSnapshot().TransactionId.empty());
    EXPECT_FALSE(lane.flag.GetTransactionStatus());
    // Back from Done to Ready, or the next vehicle's exit could not be claimed.
    EXPECT_EQ(lane.flag.GetGateOutState(), State::Ready);
    for (const char* step : {"qris poll stopped", "tracking code cleared", "card session reset"})
        EXPECT_TRUE(Saw(step)) << step;
}

TEST_F(CompletionFixture, ResetRestartsTheDisplayOnlyAboveTheMemoryLimitWithTheLaneEmpty) {
    struct Case {
        const char* name;
        std::uint64_t usedMb;
        bool vehicle;
        bool restarts;
    };
    const Case cases[] = {
        {"at the limit", 900, false, false},
        {"vehicle on loop 1", 2000, true, false},
        {"above the limit", 901, false, true},  // last: its idle screen is still to come
    };
    for (const auto& c : cases) {
        // Shifting by 20 turns megabytes into bytes. The limit itself is still allowed: 900 does
        // not restart the display, 901 does.
        usedBytes = c.usedMb << 20;
        signals.loop1 = c.vehicle;
        // The display keeps its screens across the rows, so only those added after this point
        // count for this one.
        const auto before = display.Shown().size();
        completion.ResetLane();
        manual.Advance(0s);
        const auto shown = display.Shown();
        const bool restarted = std::find(shown.begin() + before, shown.end(), "restart") != shown.end();
        EXPECT_EQ(restarted, c.restarts) << c.name;
        if (restarted) {
            // Under way until its idle screen: a second reset starts no second restart.
            completion.ResetLane();
            manual.Advance(0s);
            const auto again = display.Shown();
            // Counted over the whole list, which works because the rows before this one restarted
            // nothing.
            EXPECT_EQ(std::count(again.begin(), again.end(), "restart"), 1) << c.name;
            // The idle screen 10 s later ends it: the next reset may restart again.
            manual.Advance(10s);
            EXPECT_EQ(display.Shown().back(), "standby") << c.name;
            completion.ResetLane();
            manual.Advance(0s);
            const auto third = display.Shown();
            EXPECT_EQ(std::count(third.begin(), third.end(), "restart"), 2) << c.name;
        }
    }
}

// Without a memory hook the check reads the board's meminfo file: total minus available.
TEST_F(CompletionFixture, TheMemoryCheckReadsTheBoardsMeminfoFile) {
    const std::string dir = ::testing::TempDir();
    struct Case {
        const char* name;
        const char* meminfo;  // nullptr: no file
        bool restarts;
    };
    // Used memory is total minus available: 2048000 - 1536000 = 512000 kB, which is 500 MB.
    // Counting from MemFree instead would give 1148000 kB, about 1121 MB, and a wrong restart. The
    // last row uses 1024000 kB, or 1000 MB, which is over the limit. A file that cannot be read
    // gives no figure and so no restart.
    const Case cases[] = {
        {"a board using 500 MB", "MemTotal: 2048000 kB\nMemFree: 900000 kB\nMemAvailable: 1536000 kB\n", false},
        {"no file", nullptr, false},
        {"a board using 1000 MB", "MemTotal: 2048000 kB\nMemAvailable: 1024000 kB\n", true},
    };
    for (const auto& c : cases) {
        const std::string path = dir + "/meminfo-" + std::to_string(&c - cases);
        // Removes what an earlier run may have left under this name, so that the row without a
        // file really has none.
        std::remove(path.c_str());
        if (c.meminfo) std::ofstream(path) << c.meminfo;
        // A loop and a display for each row, so a restart under way in one cannot hold back or be
        // counted in another.
        ManualLane ownLoop;
        FakeDisplay ownDisplay;
        // The null memory hook is what makes the completion read the path given after it.
        Completion fromFile{log, lane, signals, ownDisplay, tracking, help, ownLoop.core, backend, card,
                            Completion::Hooks{[] {}, [] {}, [] {}, [](const std::string&) {}, nullptr, path}};
        signals.loop1 = false;
        fromFile.ResetLane();
        ownLoop.Advance(0s);
        const auto shown = ownDisplay.Shown();
        EXPECT_EQ(std::find(shown.begin(), shown.end(), "restart") != shown.end(), c.restarts) << c.name;
    }
}

TEST_F(CompletionFixture, AFreeExitIsReportedAndCompletedOnce) {
    const auto FreeExit = [this](std::int64_t rate) { manual.core.Run(completion.ExitIfFree(rate)); };
    lane.flag.withVisit([](lane::TransactionData& t) { Fill(t, "VISIT", ""); });
    // Any rate other than zero is left alone: nothing is claimed or sent.
    FreeExit(1);
    EXPECT_TRUE(exitsSent.empty());

    exitRefusal = backend::BackendError::Refusal(500);
    FreeExit(0);
    // The refusal gives the claim back, which is what allows the second attempt below to be sent
    // at all.
    EXPECT_EQ(lane.flag.GetGateOutState(), State::Ready);
    EXPECT_FALSE(lane.flag.GetTransactionStatus());

    exitRefusal.reset();
    FreeExit(0);
    // One request was refused and one accepted; the refused one had been sent as well.
    ASSERT_EQ(exitsSent.size(), 2u);
    EXPECT_EQ(exitsSent.back().gateId, "G1");
    EXPECT_EQ(exitsSent.back().trxId, "VISIT");
    EXPECT_EQ(exitsSent.back().plateNumber, "B 1 AB");
    EXPECT_EQ(exitsSent.back().date, "2025-01-31 08:00:00");
    // Once the exit is accepted, the back end's ID replaces the visit's own transaction id.
    EXPECT_EQ(lane.flag.VisitSnapshot().TransactionId, "OUT-VISIT");
    EXPECT_TRUE(lane.flag.GetTransactionStatus());
    EXPECT_EQ(lane.flag.GetGateOutState(), State::Done);

    // The exit is done: a second free rate is refused by the claim.
    FreeExit(0);
    EXPECT_EQ(exitsSent.size(), 2u);
}

// The one gate-out step every exit takes: what each answer leaves of the claim and the visit.
TEST_F(CompletionFixture, AnExitReportGivesTheClaimBackOrCompletesTheExit) {
    struct Case {
        const char* name;
        bool claimedElsewhere;
        bool refused;
        bool vehicleLeaves;   // the lane is reset while the back end answers
        int callerAnswer;     // -1: no caller step; 0: it keeps the exit open; 1: it lets it complete
        ExitEnd end;
        State gateOut;
        bool opened;
        const char* trxAfter;
    };
    const Case cases[] = {
        {"completed", false, false, false, -1, ExitEnd::Completed, State::Done, true, "OUT-VISIT"},
        {"caller's records", false, false, false, 1, ExitEnd::Completed, State::Done, true, "VISIT"},
        {"refused", false, true, false, -1, ExitEnd::Failed, State::Ready, false, "VISIT"},
        {"refused, caller asked", false, true, false, 1, ExitEnd::Failed, State::Ready, false, "VISIT"},
        {"kept open by the caller", false, false, false, 0, ExitEnd::Held, State::Ready, false, "VISIT"},
        {"vehicle left meanwhile", false, false, true, -1, ExitEnd::Dropped, State::Ready, false, ""},
        {"claimed by another flow", true, false, false, -1, ExitEnd::Taken, State::Processing, false, "VISIT"},
    };
    for (const auto& c : cases) {
        // A row before may have left the claim Done or the visit emptied. Ending the visit makes
        // the claim free again, and the fill gives the next row its record.
        lane.flag.EndVisit();
        lane.flag.withVisit([](lane::TransactionData& t) { Fill(t, "VISIT", ""); });
        {
            std::lock_guard lock(mu);
            events.clear();
            exitsSent.clear();
        }
        // The claim is held before the report starts, so the report ends as Taken without sending
        // anything and leaves the other flow's claim at Processing.
        if (c.claimedElsewhere) ASSERT_TRUE(lane.flag.TryClaimGateOut());
        exitRefusal.reset();
        if (c.refused) exitRefusal = backend::BackendError::Refusal(500);
        // Ending the visit while the answer is on its way makes the report drop it: the accepted
        // ID is not written to the emptied lane, and the gate stays shut.
        backend.whileAnswering = c.vehicleLeaves ? std::function<void()>([this] { lane.flag.EndVisit(); }) : nullptr;
        ExitSteps steps;
        std::optional<std::string> callerSaw;
        if (c.callerAnswer >= 0) {
            // The caller's step also sees a refusal, but its result matters only for an accepted
            // exit: false keeps that exit open, true lets it complete. With such a step the
            // visit's records are the caller's to write, so the transaction id stays VISIT instead
            // of becoming OUT-VISIT.
            steps.answered = [&, keep = c.callerAnswer == 0](const backend::WithError<std::string>& answer) {
                callerSaw = answer.ok() ? answer.value : answer.error->text;
                lane.flag.withVisit([](lane::TransactionData& v) { v.PaymentMethod = "Cash"; });
                return !keep;
            };
        }
        backend::GateOutRequest req;
        req.trxId = "VISIT";
        const auto report = manual.core.Run(completion.ReportExit(req, steps));
        ASSERT_TRUE(report.has_value()) << c.name;
        EXPECT_EQ(report->end, c.end) << c.name;
        EXPECT_EQ(lane.flag.GetGateOutState(), c.gateOut) << c.name;
        EXPECT_EQ(Saw("open"), c.opened) << c.name;
        EXPECT_EQ(lane.flag.GetTransactionStatus(), c.opened) << c.name;
        EXPECT_EQ(lane.flag.VisitSnapshot().TransactionId, c.trxAfter) << c.name;
        EXPECT_EQ(exitsSent.size(), c.claimedElsewhere ? 0u : 1u) << c.name;
        if (c.callerAnswer >= 0 && !c.vehicleLeaves) {
            // A refusal reaches the caller as the error's text, here the status 500, and an
            // accepted exit as the ID.
            EXPECT_EQ(callerSaw, c.refused ? "500" : "OUT-VISIT") << c.name;
        }
        backend.whileAnswering = nullptr;
    }
}

// With the I/O workers' queue full the exit goes unreported, as if the back end had not answered.
TEST_F(CompletionFixture, AnExitNotSentForAFullQueueGivesTheClaimBack) {
    // The second argument hands work to the I/O workers; its false says the work was not taken, so
    // the request never runs.
    lane::Core full{manual.loop, [](std::function<void()>) { return false; }, [this] { manual.Settle(); }};
    Completion refused{log, lane, signals, display, tracking, help, full, backend, card, Recording()};
    lane.flag.withVisit([](lane::TransactionData& t) { Fill(t, "VISIT", ""); });
    // An empty request will do, because it never reaches the back end.
    const auto report = full.Run(refused.ReportExit(backend::GateOutRequest{}));
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->end, ExitEnd::Failed);
    ASSERT_TRUE(report->answer.error.has_value());
    // Unanswered sets this apart from a refusal: the back end has decided nothing about the exit.
    EXPECT_TRUE(report->answer.error->Unanswered());
    EXPECT_TRUE(exitsSent.empty());
    // The claim was taken before the handover failed, so it has to be given back or no later
    // attempt could report this exit.
    EXPECT_EQ(lane.flag.GetGateOutState(), State::Ready);
    EXPECT_FALSE(Saw("open"));
}

}  // namespace
}  // namespace virerud::control
