#include "control/Entry.hpp"

#include "control/LaneState.hpp"
#include "control/TestSupport.hpp"
#include "printer/Printer.hpp"

#include <gtest/gtest.h>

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

// The entry over a fake board, display and back end; print jobs go to a folder that a test may
// take away to make the printer fail.
struct EntryFixture : ::testing::Test {
    logger::LoggerSync log{"CONTROL", true};
    LaneState lane;
    FakeSignals signals;
    FakeDisplay display;
    lane::LifeCycleTracking tracking;
    std::filesystem::path jobs = std::filesystem::temp_directory_path() /
                                 ("entry-jobs-" + std::to_string(::getpid()) + "-" +
                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    printer::Printer printer{"dir:" + jobs.string()};
    std::mutex mu;
    std::vector<std::string> events;                 // guarded by mu
    std::vector<backend::GateInRequest> entriesSent;  // guarded by mu
    backend::WithError<backend::CheckLprResult> plateAnswer;
    backend::WithError<backend::GateInResult> entryAnswer;
    std::function<void()> duringCheck;  // runs while the back end reads the plate
    HelpDesk help{log,
                  [this](const std::string&, const std::string& type, const std::string&, const std::string&,
                         const std::string&, const std::string&, const std::string&,
                         const std::string&) -> backend::BackendResult<> {
                      Record("help " + type);
                      return {};
                  },
                  lane.params, lane.flag, [] { return std::string("2024-01-01 10:00:00"); }};
    TaskGroup tasks;
    TimerService timers{1};
    ManualLane manual;  // the answer waits' alerts are its timers
    AnswerWaits waits{manual.loop, display, [] { return 10; }};
    Printing printing{log, lane, printer, display, help, tasks,
                      Printing::Hooks{[this](const std::string& trx, const std::string&) { Record("cancel " + trx); }}};
    Entry entry{log, lane, signals, display, tracking, waits, printing, timers,
                Entry::Hooks{[this](const backend::CheckLprRequest&) {
                                 if (duringCheck) duringCheck();
                                 return plateAnswer;
                             },
                             [this](const backend::GateInRequest& req) {
                                 {
                                     std::lock_guard lock(mu);
                                     entriesSent.push_back(req);
                                 }
                                 return entryAnswer;
                             },
                             [this](const backend::BackendError& err, std::uint64_t) {
                                 Record("plate refused " + err.text);
                             },
                             [this](const backend::BackendError& err) { Record("entry refused " + err.text); },
                             [this] {
                                 lane.flag.SetTransactionStatus(true);
                                 Record("success");
                             }}};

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
    void TearDown() override {
        tasks.StopAndJoin();
        timers.Shutdown();
        std::filesystem::remove_all(jobs);
    }
    void Record(const std::string& what) {
        std::lock_guard lock(mu);
        events.push_back(what);
    }
    std::vector<std::string> Seen() {
        std::lock_guard lock(mu);
        return events;
    }
    std::size_t PrintJobs() {
        if (!std::filesystem::exists(jobs)) return 0;
        return std::distance(std::filesystem::directory_iterator(jobs), std::filesystem::directory_iterator{});
    }
};

TEST_F(EntryFixture, PlateCheckKeepsTheAnswerOnlyForTheVehicleStillThere) {
    entry.CheckPlate();
    EXPECT_EQ(lane.flag.VisitSnapshot().TransactionId, "TRX1");
    EXPECT_TRUE(lane.flag.GetIsLprDetected());
    EXPECT_FALSE(lane.flag.VisitSnapshot().InDateLocal.empty());

    // One check per visit.
    plateAnswer.value.trxId = "TRX2";
    entry.CheckPlate();
    EXPECT_EQ(lane.flag.VisitSnapshot().TransactionId, "TRX1");

    // The vehicle backed off during the check, its visit ended: the answer is dropped as not
    // valid, and the check may run again.
    lane.flag.EndVisit();
    duringCheck = [&] {
        signals.loop1 = false;
        lane.flag.EndVisit();
    };
    ::testing::internal::CaptureStdout();
    entry.CheckPlate();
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
    entry.CheckPlate();
    EXPECT_EQ(lane.flag.VisitSnapshot().TransactionId, "TRX2");
    EXPECT_EQ(Seen().back(), "plate refused 111");
}

TEST_F(EntryFixture, TicketButtonRegistersAndPrintsOnceAfterARecognisedPlate) {
    entry.TicketButton();
    EXPECT_TRUE(entriesSent.empty()) << "no plate recognised yet";

    entry.CheckPlate();
    entry.TicketButton();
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

    entry.TicketButton();
    EXPECT_EQ(entriesSent.size(), 1u);
    EXPECT_EQ(PrintJobs(), 1u);
}

TEST_F(EntryFixture, AFailedPrintCancelsTheEntryAndLeavesItOpenToACard) {
    entry.CheckPlate();
    std::filesystem::remove_all(jobs);
    entry.TicketButton();
    const auto seen = Seen();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "cancel TRX1"), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "help emergency_printer"), seen.end());
    EXPECT_EQ(display.Read([&] { return display.alerts.back().customCode; }), "419");
    EXPECT_FALSE(lane.flag.GetTransactionStatus());
    EXPECT_EQ(lane.flag.GetGateInState(), State::Ready);

    entry.CardEntry("Mandiri", "6032", 0);
    ASSERT_EQ(entriesSent.size(), 2u);
    EXPECT_EQ(entriesSent[1].credType, "paymentcard");
    EXPECT_EQ(entriesSent[1].credData, "6032");
    EXPECT_EQ(Seen().back(), "success");
}

TEST_F(EntryFixture, ARefusedEntryMayBeTriedAgain) {
    entry.CheckPlate();
    entryAnswer.error = backend::BackendError::Refusal(424);
    entry.CardEntry("Mandiri", "6032", 0);
    EXPECT_EQ(Seen().back(), "entry refused 424");
    EXPECT_EQ(lane.flag.GetGateInState(), State::Ready);
    entryAnswer.error.reset();
    entry.CardEntry("Mandiri", "6032", 0);
    EXPECT_EQ(Seen().back(), "success");
    EXPECT_EQ(lane.flag.GetGateInState(), State::Processing) << "held for a second after success";
    EXPECT_TRUE(Eventually([&] { return lane.flag.GetGateInState() == State::Done; }));
}

// The second's hold after an entry is its visit's: a reset within it leaves the next vehicle's
// gate-in free.
TEST_F(EntryFixture, TheHoldAfterAnEntryEndsWithItsVisit) {
    const std::pair<const char*, std::function<void()>> entries[] = {
        {"ticket", [&] { entry.TicketButton(); }},
        {"card", [&] { entry.CardEntry("Mandiri", "6032", 0); }},
    };
    for (const auto& [name, enter] : entries) {
        SCOPED_TRACE(name);
        lane.flag.EndVisit();
        entry.CheckPlate();
        enter();
        ASSERT_EQ(Seen().back(), "success");
        ASSERT_EQ(lane.flag.GetGateInState(), State::Processing);
        lane.flag.EndVisit();
        std::atomic<bool> past{false};
        timers.Post(1100ms, [&](std::stop_token) { past = true; });
        ASSERT_TRUE(Eventually([&] { return past.load(); }));
        EXPECT_EQ(lane.flag.GetGateInState(), State::Ready);
    }
}

TEST_F(EntryFixture, AScannedCodeRegistersTheEntryAsItWasRead) {
    signals.loop1 = false;
    entry.QrEntry("https://park.example/t?ticket_id=Q1");
    EXPECT_TRUE(entriesSent.empty()) << "no vehicle on loop 1";

    signals.loop1 = true;
    entry.QrEntry("https://park.example/t?ticket_id=Q1");
    ASSERT_EQ(entriesSent.size(), 1u);
    EXPECT_EQ(entriesSent[0].credType, "ticket");
    EXPECT_EQ(entriesSent[0].credData, "https://park.example/t?ticket_id=Q1");
    EXPECT_EQ(Seen().back(), "success");
    EXPECT_EQ(lane.flag.GetGateInState(), State::Done);
    EXPECT_EQ(PrintJobs(), 0u);

    entry.QrEntry("https://park.example/t?ticket_id=Q1");
    EXPECT_EQ(entriesSent.size(), 1u) << "one entry per visit";
}

TEST_F(EntryFixture, AtAnExitGateTheButtonPrintsOneReceiptPerPaidExit) {
    lane.params.Write([](backend::Gate& g, backend::Pinout&) { g.Type = "out"; });
    entry.TicketButton();
    EXPECT_EQ(PrintJobs(), 0u) << "nothing before the exit is paid";
    lane.flag.SetTransactionStatus(true);
    entry.TicketButton();
    entry.TicketButton();
    EXPECT_EQ(PrintJobs(), 1u);
    EXPECT_TRUE(entriesSent.empty());
}

}  // namespace
}  // namespace virerud::control
