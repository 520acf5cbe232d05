#include "control/Entry.hpp"

#include "control/LaneState.hpp"
#include "control/TestSupport.hpp"
#include "printer/Printer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace virerud::control {
namespace {

using namespace std::chrono_literals;
using lane::State;

// The back end as the entry asks it; each call is kept, and may do something while it is asked.
struct FakeEntryBackend : QuietBackend {
    std::mutex mu;
    std::vector<std::string> calls;                   // guarded by mu
    std::vector<backend::GateInRequest> entriesSent;  // guarded by mu
    backend::WithError<backend::CheckLprResult> plateAnswer;
    backend::WithError<backend::GateInResult> entryAnswer;
    std::function<void()> duringCheck;  // runs while the back end reads the plate
    std::function<void()> duringEntry;  // runs while the back end registers the entry

    backend::WithError<backend::CheckLprResult> CheckLPR(const backend::CheckLprRequest&) override {
        if (duringCheck) duringCheck();
        return plateAnswer;
    }
    backend::WithError<backend::GateInResult> GateIn(const backend::GateInRequest& req) override {
        {
            std::lock_guard lock(mu);
            entriesSent.push_back(req);
        }
        if (duringEntry) duringEntry();
        return entryAnswer;
    }
    backend::BackendResult<> CancelGateIn(const backend::CancelGateInRequest& req) override {
        std::lock_guard lock(mu);
        calls.push_back("cancel " + req.trxId);
        return {};
    }
    backend::WithError<backend::ParkingRate> CheckParkingRates(const backend::ParkingRateRequest&) override {
        return {{}, backend::BackendError::NoAnswer("not an exit", false)};
    }
    backend::WithError<std::string> GateOut(const backend::GateOutRequest&) override {
        return {{}, backend::BackendError::NoAnswer("not an exit", false)};
    }
};

// The entry on a manual loop over a fake board, display and back end; print jobs go to a folder
// that a test may take away to make the printer fail.
struct EntryFixture : ::testing::Test {
    logger::LoggerSync log{"CONTROL", true};
    LaneState lane;
    FakeSignals signals;
    FakeDisplay display;
    lane::LifeCycleTracking tracking;
    std::filesystem::path jobs = std::filesystem::temp_directory_path() /
                                 ("entry-jobs-" + std::to_string(::getpid()) + "-" +
                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    printer::Printer usbPrinter{"dir:" + jobs.string()};
    // The board's printer, unless a test gives the job something else to do.
    struct TestPrinter : LanePrinter {
        BoardLanePrinter board;
        std::function<Result<>()> instead;
        explicit TestPrinter(printer::Printer& p) : board(p) {}
        Result<> PrintTicket(const printer::TicketIn& t) override { return instead ? instead() : board.PrintTicket(t); }
        Result<> PrintReceipt(const printer::ReceiptOut& r) override {
            return instead ? instead() : board.PrintReceipt(r);
        }
    } printer{usbPrinter};
    FakeEntryBackend backend;
    std::vector<backend::GateInRequest>& entriesSent = backend.entriesSent;  // read after the flows settled
    backend::WithError<backend::CheckLprResult>& plateAnswer = backend.plateAnswer;
    backend::WithError<backend::GateInResult>& entryAnswer = backend.entryAnswer;
    std::function<void()>& duringCheck = backend.duringCheck;
    HelpDesk help{log,
                  [this](const backend::HelpRequest& req) -> backend::BackendResult<> {
                      Record("help " + req.type);
                      return {};
                  },
                  lane.params, lane.flag, [] { return std::string("2024-01-01 10:00:00"); }};
    ManualLane manual;  // the flows' loop and I/O workers; the answer waits' alerts are its timers
    AnswerWaits waits{manual.loop, display, [] { return 10; }};
    Printing printing{log, lane, manual.core, printer, display, help, backend};
    Entry entry{log, lane, manual.core, signals, display, tracking, waits, printing, backend,
                Entry::Outcomes{[this](const backend::BackendError& err, std::uint64_t) {
                                    Record("plate refused " + err.text);
                                },
                                [this](const backend::BackendError& err) { Record("entry refused " + err.text); },
                                [this] {
                                    lane.flag.SetTransactionStatus(true);
                                    Record("success");
                                }}};

    // Runs the flow on the loop until it has nothing left to wait for but time.
    void Run(lane::Co<> flow) { (void)manual.core.Run(std::move(flow)); }
    void CheckPlate() { Run(entry.CheckPlate()); }
    void TicketButton() { Run(entry.TicketButton()); }
    void CardEntry(std::string type, std::string number) { Run(entry.CardEntry(std::move(type), std::move(number), 0)); }
    void QrEntry(std::string text) { Run(entry.QrEntry(std::move(text))); }
    // The three ways a driver registers an entry, by name.
    std::vector<std::pair<const char*, std::function<void()>>> Entries() {
        return {{"ticket", [this] { TicketButton(); }},
                {"card", [this] { CardEntry("Mandiri", "6032"); }},
                {"scanned code", [this] { QrEntry("Q1"); }}};
    }

    void SetUp() override {
        std::filesystem::create_directories(jobs);
        lane.params.Write([](backend::Gate& g, backend::Pinout&) {
            g.Type = "in";
            g.GateID = "G1";
            g.VehicleType = "car";
        });
        lane.flag.SetTicketButtonState(true);
        lane.flag.SetPrinterState(true);
        lane.flag.SetNFCScannerState(true);
        signals.loop1 = true;
        plateAnswer.value = {.trxId = "TRX1", .plateNumber = "B 1 AB", .lprData = "lpr", .lprDetected = true};
        entryAnswer.value = {.ticketId = "https://park.example/t?ticket_id=TK9&x=1", .plateNumber = "B 1 AB"};
    }
    void TearDown() override { std::filesystem::remove_all(jobs); }
    void Record(const std::string& what) {
        std::lock_guard lock(backend.mu);
        backend.calls.push_back(what);
    }
    std::vector<std::string> Seen() {
        std::lock_guard lock(backend.mu);
        return backend.calls;
    }
    std::size_t PrintJobs() {
        if (!std::filesystem::exists(jobs)) return 0;
        return std::distance(std::filesystem::directory_iterator(jobs), std::filesystem::directory_iterator{});
    }
};

TEST_F(EntryFixture, PlateCheckKeepsTheAnswerOnlyForTheVehicleStillThere) {
    CheckPlate();
    EXPECT_EQ(lane.flag.VisitSnapshot().TransactionId, "TRX1");
    EXPECT_TRUE(lane.flag.GetIsLprDetected());
    EXPECT_FALSE(lane.flag.VisitSnapshot().InDateLocal.empty());

    // One check per visit.
    plateAnswer.value.trxId = "TRX2";
    CheckPlate();
    EXPECT_EQ(lane.flag.VisitSnapshot().TransactionId, "TRX1");

    // The vehicle backed off during the check, its visit ended: the answer is dropped as not
    // valid, and the check may run again.
    lane.flag.EndVisit();
    duringCheck = [&] {
        signals.loop1 = false;
        lane.flag.EndVisit();
    };
    ::testing::internal::CaptureStdout();
    CheckPlate();
    const std::string logged = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(logged.find("check LPR not valid because no vehicle detected"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("answer dropped"), std::string::npos) << logged;
    EXPECT_TRUE(lane.flag.VisitSnapshot().TransactionId.empty());
    EXPECT_EQ(lane.flag.GetCheckLprState(), State::Ready);
    EXPECT_EQ(display.Shown().back(), "standby");
    duringCheck = nullptr;

    // A refusal goes to the alerts with the answer stored.
    signals.loop1 = true;
    plateAnswer.error = backend::BackendError::Refusal(111);
    CheckPlate();
    EXPECT_EQ(lane.flag.VisitSnapshot().TransactionId, "TRX2");
    EXPECT_EQ(Seen().back(), "plate refused 111");
}

// A driver waiting for the plate check is told to call for help each full period without an
// answer, and no more once it came.
TEST_F(EntryFixture, ASlowPlateCheckShowsTheHelpAlertEachPeriod) {
    duringCheck = [&] { manual.loop.Advance(25s); };
    CheckPlate();
    duringCheck = nullptr;
    const auto helpAlerts = [&] {
        return display.Read([&] {
            return std::count_if(display.alerts.begin(), display.alerts.end(),
                                 [](const AlertScreen& a) { return a.customCode == "911"; });
        });
    };
    EXPECT_EQ(helpAlerts(), 2);
    manual.Advance(30s);
    EXPECT_EQ(helpAlerts(), 2);
    EXPECT_EQ(lane.flag.VisitSnapshot().TransactionId, "TRX1");
}

TEST_F(EntryFixture, TicketButtonRegistersAndPrintsOnceAfterARecognisedPlate) {
    TicketButton();
    EXPECT_TRUE(entriesSent.empty()) << "no plate recognised yet";

    CheckPlate();
    TicketButton();
    ASSERT_EQ(entriesSent.size(), 1u);
    EXPECT_EQ(entriesSent[0].credType, "ticket");
    EXPECT_EQ(entriesSent[0].credData, "");
    EXPECT_EQ(entriesSent[0].trxId, "TRX1");
    EXPECT_EQ(entriesSent[0].lprData, "lpr");
    EXPECT_EQ(entriesSent[0].vehicleType, "car");
    const auto visit = lane.flag.VisitSnapshot();
    EXPECT_EQ(visit.TicketId, "TK9");
    EXPECT_EQ(visit.TicketIdURL, "https://park.example/t?ticket_id=TK9&x=1");
    EXPECT_EQ(PrintJobs(), 1u);
    EXPECT_EQ(Seen().back(), "success");

    TicketButton();
    EXPECT_EQ(entriesSent.size(), 1u);
    EXPECT_EQ(PrintJobs(), 1u);
}

TEST_F(EntryFixture, AFailedPrintCancelsTheEntryAndLeavesItOpenToACard) {
    CheckPlate();
    std::filesystem::remove_all(jobs);
    TicketButton();
    const auto seen = Seen();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "cancel TRX1"), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "help emergency_printer"), seen.end());
    EXPECT_EQ(display.Read([&] { return display.alerts.back().customCode; }), "419");
    EXPECT_FALSE(lane.flag.GetTransactionStatus());
    EXPECT_EQ(lane.flag.GetGateInState(), State::Ready);

    CardEntry("Mandiri", "6032");
    ASSERT_EQ(entriesSent.size(), 2u);
    EXPECT_EQ(entriesSent[1].credType, "paymentcard");
    EXPECT_EQ(entriesSent[1].credData, "6032");
    EXPECT_EQ(Seen().back(), "success");
}

TEST_F(EntryFixture, ARefusedEntryMayBeTriedAgain) {
    CheckPlate();
    entryAnswer.error = backend::BackendError::Refusal(424);
    CardEntry("Mandiri", "6032");
    EXPECT_EQ(Seen().back(), "entry refused 424");
    EXPECT_EQ(lane.flag.GetGateInState(), State::Ready);
    entryAnswer.error.reset();
    CardEntry("Mandiri", "6032");
    EXPECT_EQ(Seen().back(), "success");
    EXPECT_EQ(lane.flag.GetGateInState(), State::Processing) << "held for a second after success";
    manual.Advance(1s);
    EXPECT_EQ(lane.flag.GetGateInState(), State::Done);
}

// The second's hold after an entry is its visit's: a reset within it leaves the next vehicle's
// gate-in free.
TEST_F(EntryFixture, TheHoldAfterAnEntryEndsWithItsVisit) {
    for (const auto& [name, enter] : Entries()) {
        SCOPED_TRACE(name);
        lane.flag.EndVisit();
        CheckPlate();
        enter();
        ASSERT_EQ(Seen().back(), "success");
        ASSERT_EQ(lane.flag.GetGateInState(), State::Processing);
        lane.flag.EndVisit();
        manual.Advance(1100ms);
        EXPECT_EQ(lane.flag.GetGateInState(), State::Ready);
    }
}

// An entry the back end answers after the vehicle's visit ended opens nothing for the next one.
TEST_F(EntryFixture, AnEntryAnsweredAfterTheLaneMovedOnIsDropped) {
    for (const auto& [name, enter] : Entries()) {
        SCOPED_TRACE(name);
        backend.duringEntry = nullptr;
        lane.flag.EndVisit();
        CheckPlate();
        backend.duringEntry = [&] { lane.flag.EndVisit(); };
        const std::size_t before = Seen().size();
        ::testing::internal::CaptureStdout();
        enter();
        const std::string logged = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(logged.find("gate in answer dropped: the lane was reset meanwhile"), std::string::npos) << logged;
        EXPECT_EQ(Seen().size(), before) << "no success, no refusal";
        EXPECT_FALSE(lane.flag.GetTransactionStatus());
        EXPECT_EQ(lane.flag.GetGateInState(), State::Ready);
        EXPECT_TRUE(lane.flag.VisitSnapshot().TicketId.empty());
        EXPECT_EQ(PrintJobs(), 0u);
    }
}

// The plate check waits for the back end off the loop: the loop goes on with other steps.
TEST_F(EntryFixture, ThePlateCheckWaitsForTheBackEndOffTheLoop) {
    ASSERT_TRUE(manual.core.Spawn(entry.CheckPlate()));
    manual.loop.RunPending();
    EXPECT_EQ(manual.queuedJobs(), 1u) << "the check is asked on a worker";
    EXPECT_EQ(display.Shown().back(), "wait");
    EXPECT_EQ(lane.flag.GetCheckLprState(), State::Processing);

    // A press meanwhile runs on the loop at once and finds no plate yet.
    ASSERT_TRUE(manual.core.Spawn(entry.TicketButton()));
    manual.loop.RunPending();
    EXPECT_TRUE(entriesSent.empty());

    manual.Settle();
    EXPECT_EQ(lane.flag.VisitSnapshot().TransactionId, "TRX1");
    TicketButton();
    EXPECT_EQ(entriesSent.size(), 1u);
}

TEST_F(EntryFixture, AScannedCodeRegistersTheEntryAsItWasRead) {
    signals.loop1 = false;
    QrEntry("https://park.example/t?ticket_id=Q1");
    EXPECT_TRUE(entriesSent.empty()) << "no vehicle on loop 1";

    signals.loop1 = true;
    QrEntry("https://park.example/t?ticket_id=Q1");
    ASSERT_EQ(entriesSent.size(), 1u);
    EXPECT_EQ(entriesSent[0].credType, "ticket");
    EXPECT_EQ(entriesSent[0].credData, "https://park.example/t?ticket_id=Q1");
    EXPECT_EQ(Seen().back(), "success");
    manual.Advance(1s);
    EXPECT_EQ(lane.flag.GetGateInState(), State::Done);
    EXPECT_EQ(PrintJobs(), 0u);

    QrEntry("https://park.example/t?ticket_id=Q1");
    EXPECT_EQ(entriesSent.size(), 1u) << "one entry per visit";
}

TEST_F(EntryFixture, AtAnExitGateTheButtonPrintsOneReceiptPerPaidExit) {
    lane.params.Write([](backend::Gate& g, backend::Pinout&) { g.Type = "out"; });
    TicketButton();
    EXPECT_EQ(PrintJobs(), 0u) << "nothing before the exit is paid";
    lane.flag.SetTransactionStatus(true);
    TicketButton();
    TicketButton();
    EXPECT_EQ(PrintJobs(), 1u);
    EXPECT_TRUE(entriesSent.empty());
}

// With the printer switched off the entry goes on without a ticket.
TEST_F(EntryFixture, WithThePrinterOffTheTicketEntryGoesOnUnprinted) {
    lane.flag.SetPrinterState(false);
    CheckPlate();
    TicketButton();
    EXPECT_EQ(PrintJobs(), 0u);
    EXPECT_EQ(Seen().back(), "success");
}

// A ticket that fails after the lane moved on takes back the entry it was printed for, calls the
// operator, and tells the next driver nothing.
TEST_F(EntryFixture, ATicketFailingAfterTheLaneMovedOnCancelsItsOwnEntry) {
    CheckPlate();
    printer.instead = [&]() -> Result<> {
        lane.flag.EndVisit();
        lane.flag.withVisit([](lane::TransactionData& v) { v.TransactionId = "TRX-NEXT"; });
        return Fail("paper out");
    };
    TicketButton();
    const auto seen = Seen();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "cancel TRX1"), seen.end());
    EXPECT_EQ(std::find(seen.begin(), seen.end(), "cancel TRX-NEXT"), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "help emergency_printer"), seen.end());
    EXPECT_TRUE(display.Read([&] { return display.alerts.empty(); }));
    EXPECT_FALSE(lane.flag.GetTransactionStatus());
}

// At an exit gate the payment stands when the receipt fails: nothing is cancelled, the driver is
// told and the operator called.
TEST_F(EntryFixture, AFailedReceiptCallsTheOperatorAndCancelsNothing) {
    lane.params.Write([](backend::Gate& g, backend::Pinout&) { g.Type = "out"; });
    lane.flag.SetTransactionStatus(true);
    std::filesystem::remove_all(jobs);
    TicketButton();
    EXPECT_EQ(Seen(), std::vector<std::string>{"help emergency_printer"});
    EXPECT_EQ(display.Read([&] { return display.messages.back(); }),
              "/alert Struk gagal dicetak\nSedang memanggil petugas [419]");
    TicketButton();
    EXPECT_EQ(Seen().size(), 1u) << "one receipt per paid exit, printed or not";
}

}  // namespace
}  // namespace virerud::control
