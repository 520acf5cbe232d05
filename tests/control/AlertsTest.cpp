/*
 * Checks what a driver and the help desk get from Alerts: screens, voice prompts, help requests,
 * indicator reports and the request to end the process. The fixture wires an Alerts object to a
 * fake display, a fake back end and hooks that append to vectors guarded by one mutex. A test puts
 * the lane's flags and visit into a state, calls a handler and compares the vectors. Refusals are
 * called directly and read back at once, while help calls and device reports run on a manually
 * driven loop and need Settle before their result is there. The last test walks the message table
 * without the fixture.
 */
#include "control/Alerts.hpp"
#include "control/CustomerMessages.hpp"
#include "control/TestSupport.hpp"

#include "audio/Prompts.hpp"

#include "config/Config.hpp"
#include "control/LaneState.hpp"
#include "icons/Icons.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

namespace virerud::control {
namespace {

// One alert cut down to what the tests compare. It is filled by position as message, custom code,
// icon URL, and all three are strings, so a changed order would still compile and mix them up.
struct Shown {
    std::string message, code, icon;
};

// Alerts over a lane state, recording what reaches the display, the speaker and the help desk.
class AlertsFixture : public ::testing::Test {
protected:
    // The icon base address is set before a test can raise an alert, because the expected URLs are
    // built on it: base, then "/icon-virerud/", then the file name. The gate starts as an entry;
    // tests about the exit call SetGateType again.
    AlertsFixture() {
        config::Config cfg;
        cfg.BaseUrl = "http://icons.example";
        icons::InitIcons(cfg);
        SetGateType("in");
    }

    // Writes the same id, name and location each time, so two calls differ in the gate type alone.
    void SetGateType(const std::string& type) {
        lane.params.Write([&](backend::Gate& g, backend::Pinout&) {
            g.Type = type;
            g.GateID = "G1";
            g.Name = "Pintu";
            g.LocationName = "Sim Park";
        });
    }

    // Takes mu itself and returns a copy, so the caller must not hold the lock: std::mutex cannot
    // be locked twice by one thread. Empty when nothing was shown, which some tests expect.
    std::optional<Shown> LastAlert() {
        std::lock_guard lock(mu);
        if (alerts.empty()) return std::nullopt;
        return alerts.back();
    }

    // Presses the help button on the loop and lets the back end answer.
    void PressHelp() {
        // A failed assertion here leaves only this helper, not the test that called it. Do not
        // call it with mu held, since the fakes lock mu while the request and its answer are
        // worked off.
        ASSERT_TRUE(manual.core.Spawn(alertsHandler.HelpButton()));
        manual.Settle();
    }

    logger::LoggerSync log{"CONTROL", true};
    LaneState lane;
    ManualLane manual;
    std::mutex mu;
    std::vector<Shown> alerts;             // guarded by mu; queued and direct alike
    std::vector<std::string> prompts;      // guarded by mu
    std::vector<std::string> rateScreens;  // guarded by mu
    std::vector<std::string> helps;        // guarded by mu
    std::vector<lane::IndicatorLights> indicators;  // guarded by mu
    std::vector<int> ended;                // guarded by mu
    int internetChecks = 0;                // guarded by mu
    // What the fakes answer. Tests change these two before they start a step, while no job is
    // waiting that would read them.
    bool helpAnswers = true;
    bool printerUp = true;

    // The display's screens, its alerts kept as the driver sees them.
    struct Display : FakeDisplay {
        AlertsFixture& f;
        explicit Display(AlertsFixture& fixture) : f(fixture) {}
        // Writes to the same vector as the alert hook below, so the order of alerts is kept across
        // both routes.
        Result<> Alert(const AlertScreen& s) override {
            std::lock_guard lock(f.mu);
            f.alerts.push_back({s.message, s.customCode, s.iconUrl});
            return {};
        }
    } display{*this};
    // The back end as far as help requests go.
    struct HelpBackend : QuietBackend {
        AlertsFixture& f;
        explicit HelpBackend(AlertsFixture& fixture) : f(fixture) {}
        // The type is recorded before the answer is chosen, so a request that fails is counted in
        // helps as well.
        backend::BackendResult<> AskHelp(const backend::HelpRequest& req) override {
            std::lock_guard lock(f.mu);
            f.helps.push_back(req.type);
            if (!f.helpAnswers) return std::unexpected(backend::BackendError::NoAnswer("timeout", true));
            return {};
        }
    } backend{*this};
    // Declared after the back end, lane and loop it is given, and before the handler that uses it.
    // Members are built in this order and destroyed in reverse, so moving one up would hand out
    // something not yet built. The clock is a fixed text, which keeps requests independent of the
    // time of the run.
    HelpDesk help{log, backend, lane.params, lane.flag, [] { return std::string("2024-01-01 10:00:00"); }, manual.core};
    // The hooks are given by position, so their order must follow the Hooks declaration. Several
    // have the same signature, and swapping those would compile but record into the wrong vector.
    Alerts alertsHandler{log, lane, help, display, manual.core,
                         Alerts::Hooks{[this](const AlertScreen& s) {
                                           std::lock_guard lock(mu);
                                           alerts.push_back({s.message, s.customCode, s.iconUrl});
                                       },
                                       [this](const std::string& m) {
                                           std::lock_guard lock(mu);
                                           rateScreens.push_back(m);
                                       },
                                       [this](const std::string& f) {
                                           std::lock_guard lock(mu);
                                           prompts.push_back(f);
                                       },
                                       [this](const lane::IndicatorLights& s) {
                                           std::lock_guard lock(mu);
                                           indicators.push_back(s);
                                       },
                                       [](const lane::IndicatorLights&) {},
                                       [this] { return printerUp; },
                                       [this] {
                                           std::lock_guard lock(mu);
                                           ++internetChecks;
                                           return true;
                                       },
                                       [this](int status) {
                                           // Only notes the exit status, so a test can see that
                                           // the process would have ended while the test program
                                           // runs on.
                                           std::lock_guard lock(mu);
                                           ended.push_back(status);
                                       }}};
};

using lane::State;

// One refusal code at one gate type and what must follow. An empty message or prompt is checked as
// "none was given", but an empty icon only means that the icon is not compared.
struct LprCase {
    const char* code;
    const char* gateType;
    const char* message;  // empty: no alert
    const char* icon;
    const char* prompt;   // file name, empty: none
    State state;
    bool lprCheckedAfter = true;
};

// The gate type matters as much as the code: 112 asks for a card or ticket at the entry but for
// payment at the exit, and 311 plays a different prompt at each. Only the 311 rows expect the
// plate's checked mark to be cleared. 4111 and 500 show nothing and leave the check in Processing.
// Where a text ends in "B 1 AB", that is the visit's plate added to the message.
const LprCase kLprCases[] = {
    {"111", "in", "Silahkan tempelkan kartu atau tekan tombol tiket\nB 1 AB", "TempelKartuAtauTekanTombolTiket.svg",
     "silahkan_tap_kartu_atau_tekan_tombol_tiket.mp3", State::Done},
    {"411", "out", "Silahkan tempelkan kartu atau scan tiket\nB 1 AB", "TempelKartuScanTiket.svg",
     "silahkan_tap_kartu_emoney_atau_scan_tiket_anda.mp3", State::Done},
    {"112", "in", "Silakan tempelkan kartu atau tekan tombol tiket\nB 1 AB", "TempelKartuAtauTekanTombolTiket.svg",
     "silahkan_tap_kartu_atau_tekan_tombol_tiket.mp3", State::Done},
    {"112", "out", "Membership overtime, mohon melakukan pembayaran biaya parkir", "", "", State::Done},
    {"113", "in",
     "Kendaraan Anda yang lain telah memasuki lokasi parkir\nSilahkan tempelkan kartu atau tekan tombol tiket\nB 1 AB", "",
     "silahkan_tap_kartu_atau_tekan_tombol_tiket.mp3", State::Done},
    {"114", "out", "Status kendaraan tidak ditemukan, tekan tombol bantuan untuk memanggil petugas", "", "", State::Ready},
    {"115", "in", "Kendaraan Anda masih terkunci\nBuka kunci kendaraan di aplikasi", "", "", State::Done},
    {"214", "in", "Gerbang ini tidak sesuai dengan tipe kendaraan Anda\nSilahkan gunakan gerbang yang sesuai", "", "",
     State::Ready},
    {"311", "in", "Plat nomor tidak terdeteksi\nSilahkan tekan tombol bantuan untuk memanggil petugas", "",
     "maaf_plat_nomor_anda_tidak_terdeteksi.mp3", State::Ready, false},
    {"311", "out", "Plat nomor tidak terdeteksi\nSilahkan tekan tombol bantuan untuk memanggil petugas", "",
     "maaf_plat_nomor_anda_tidak_terdeteksi_out.mp3", State::Ready, false},
    {"312", "in", "Kendaraan terdeteksi berbeda\nSilahkan tekan tombol bantuan untuk memanggil petugas", "", "", State::Done},
    {"313", "out", "Plat nomor terdeteksi tidak sesuai\nSilahkan tekan tombol bantuan untuk memanggil petugas", "", "",
     State::Done},
    {"412", "in", "Status kendaraan masih di dalam, tekan tombol bantuan untuk memanggil petugas", "", "", State::Ready},
    {"412", "out", "Kendaraan Anda sudah keluar dari area parkir\nSilakan tekan tombol bantuan untuk memanggil petugas.", "",
     "", State::Ready},
    {"4111", "in", "", "", "", State::Processing},
    {"500", "in", "", "", "", State::Processing},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LprCase. A failing row is then named like "311@out" instead of being printed as raw bytes.
void PrintTo(const LprCase& c, std::ostream* os) { *os << c.code << "@" << c.gateType; }

// WithParamInterface rather than TestWithParam, because the fixture already derives from Test and
// a second Test base would be ambiguous.
class PlateCheckRefusalTest : public AlertsFixture, public ::testing::WithParamInterface<LprCase> {};

TEST_P(PlateCheckRefusalTest, AlertPromptAndState) {
    const LprCase& c = GetParam();
    SetGateType(c.gateType);
    lane.flag.withVisit([&](lane::TransactionData& visit) {
        visit.LicensePlate = "B 1 AB";
    });
    // Both values start opposite to what a refusal may change them to. A row that expects
    // Processing thus proves the state was left alone, and the false expected for 311 can only
    // come from the handler.
    lane.flag.SetCheckLprState(State::Processing);
    lane.flag.SetLPRCheckedStatus(true);

    alertsHandler.PlateCheckRefused(Failure(c.code));

    const auto alert = LastAlert();
    if (std::string(c.message).empty()) {
        EXPECT_FALSE(alert.has_value());
    } else {
        ASSERT_TRUE(alert.has_value());
        EXPECT_EQ(alert->message, c.message);
        EXPECT_EQ(alert->code, c.code);
        if (std::string(c.icon).size()) {
            EXPECT_EQ(alert->icon, std::string("http://icons.example/icon-virerud/") + c.icon);
        }
    }
    // Locked only now because LastAlert above takes the same mutex.
    std::lock_guard lock(mu);
    if (std::string(c.prompt).empty()) {
        EXPECT_TRUE(prompts.empty());
    } else {
        ASSERT_EQ(prompts.size(), 1u);
        EXPECT_EQ(prompts[0], std::string("./media/v2/") + c.prompt);
    }
    EXPECT_EQ(lane.flag.GetCheckLprState(), c.state);
    EXPECT_EQ(lane.flag.GetLPRCheckedStatus(), c.lprCheckedAfter);
}

INSTANTIATE_TEST_SUITE_P(Codes, PlateCheckRefusalTest, ::testing::ValuesIn(kLprCases));

// A check whose answer comes after the lane was reset leaves the claim of the check started again
// for the waiting vehicle alone; one of the current visit still settles it.
TEST_F(AlertsFixture, PlateCheckRefusalOfAResetVisitLeavesTheNewClaim) {
    SetGateType("in");
    // Read before Reset, so it names the visit that is over by the time its refusal arrives.
    const std::uint64_t before = lane.flag.Visit();
    lane.flag.Reset();
    // The claim puts the check in Processing. Had the late 111 been applied to it, the state would
    // read Done, as it does after the second call, which carries the current visit's number.
    ASSERT_TRUE(lane.flag.TryClaimCheckLpr());
    alertsHandler.PlateCheckRefused(Failure("111"), before);
    EXPECT_EQ(lane.flag.GetCheckLprState(), State::Processing);

    alertsHandler.PlateCheckRefused(Failure("111"), lane.flag.Visit());
    EXPECT_EQ(lane.flag.GetCheckLprState(), State::Done);
}

// The same code can read differently here than after a plate check, as 112 does. A code without
// its own text, such as 911, and an error that is no code at all both end in the general failure
// message with an empty code, so the driver never sees the raw error.
TEST_F(AlertsFixture, GateInRefusalsAndTheGenericFailure) {
    struct Case { const char* code; const char* message; const char* shownCode; };
    const Case cases[] = {
        {"112", "Membership Anda berakhir.\nMohon tempelkan kartu atau tekan tombol tiket\nB 1 AB", "112"},
        {"214", "Gerbang ini tidak sesuai dengan tipe kendaraan Anda\nSilahkan gunakan gerbang yang sesuai", "214"},
        {"426", "Konfigurasi ORLO belum lengkap atau tidak aktif", "426"},
        {"414", "Kartu prepaid sudah digunakan\nGunakan kartu prepaid lain atau tekan tombol tiket", "414"},
        {"418", "Kuota kendaraan masuk area Anda telah terpenuhi.\nSilakan tekan tombol tiket atau tap kartu pembayaran Anda!", "418"},
        {"425", "Kartu Anda belum terdaftar pada sistem", "425"},
        {"911", "Transaksi tidak berhasil\nSilakan tekan bantuan untuk memanggil petugas", ""},
        {"connection refused", "Transaksi tidak berhasil\nSilakan tekan bantuan untuk memanggil petugas", ""},
    };
    lane.flag.withVisit([&](lane::TransactionData& visit) { visit.LicensePlate = "B 1 AB"; });
    for (const Case& c : cases) {
        alertsHandler.GateInRefused(Failure(c.code));
        const auto alert = LastAlert();
        ASSERT_TRUE(alert.has_value()) << c.code;
        EXPECT_EQ(alert->message, c.message) << c.code;
        EXPECT_EQ(alert->code, c.shownCode) << c.code;
    }
    // Prompts are not cleared between the cases, so this counts over all eight: exactly one of
    // them speaks, and the others show their alert in silence.
    std::lock_guard lock(mu);
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0], "./media/v2/jumalah_kendaraan_rawat_inap_anda_penuh.mp3");
}

// The help button's request type follows where the visit stands; cash payment is asked for on the
// payment screen, every other call on an alert.
TEST_F(AlertsFixture, HelpButtonSendsTheTypeTheVisitCallsFor) {
    struct Case {
        const char* name;
        const char* gateType;
        bool checking, rateChecked, lprDetected;
        int rateError;
        const char* ticketId;
        const char* trxId;
        const char* type;
    };
    // Neighbouring rows differ in few fields to show which one decides. At the exit, 313 gives
    // plate_not_similiar even though the rate is checked, but the same values with a check still
    // running give help. At the entry, an unread plate gives lpr only when there is a transaction
    // id; without one the type is help. A scanned ticket turns lpr_out into help.
    const Case cases[] = {
        {"entry, plate read", "in", false, false, true, 0, "", "X1", "help"},
        {"entry, plate unread", "in", false, false, false, 0, "", "X1", "lpr"},
        {"entry, no visit yet", "in", false, false, false, 0, "", "", "help"},
        {"entry, plate check running", "in", true, false, false, 0, "", "X1", "help"},
        {"exit, plate check running", "out", true, true, false, 313, "", "", "help"},
        {"exit, plates differ", "out", false, true, false, 313, "", "", "plate_not_similiar"},
        {"exit, rate known", "out", false, true, false, 0, "", "", "payment_cash"},
        {"exit, ticket scanned", "out", false, false, false, 0, "T1", "", "help"},
        {"exit, nothing known", "out", false, false, false, 0, "", "", "lpr_out"},
    };
    // Set once for all rows, so the button has to stay enabled through the Reset at the start of
    // each: a disabled one sends nothing, and the row would find no request.
    lane.flag.SetEmergencyButtonState(true);
    for (const Case& c : cases) {
        SetGateType(c.gateType);
        lane.flag.Reset();
        lane.flag.SetCheckLprState(c.checking ? State::Processing : State::Ready);
        lane.flag.SetParkingRateChecked(c.rateChecked);
        lane.flag.SetCheckParkingRateErrorCode(c.rateError);
        lane.flag.withVisit([&](lane::TransactionData& visit) {
            visit.LprDetected = c.lprDetected;
            visit.TicketId = c.ticketId;
            visit.TransactionId = c.trxId;
        });
        {
            // The inner block gives mu back before PressHelp, whose fakes need it.
            std::lock_guard lock(mu);
            helps.clear();
            alerts.clear();
            rateScreens.clear();
        }
        PressHelp();
        std::lock_guard lock(mu);
        EXPECT_EQ(helps, std::vector<std::string>{c.type}) << c.name;
        if (std::string(c.type) == "payment_cash") {
            EXPECT_EQ(rateScreens, (std::vector<std::string>{"Sedang memanggil petugas. Mohon tunggu...",
                                                             "Berhasil memanggil petugas. Mohon tunggu..."}));
            EXPECT_TRUE(alerts.empty());
        } else {
            // Two alerts for each call: first the notice that an attendant is being called, then
            // the outcome, which is the one compared here.
            ASSERT_EQ(alerts.size(), 2u) << c.name;
            EXPECT_EQ(alerts[1].message, "Berhasil memanggil petugas. Mohon tunggu...") << c.name;
        }
    }
}

TEST_F(AlertsFixture, HelpButtonTellsTheDriverWhenTheCallFails) {
    lane.flag.SetEmergencyButtonState(true);
    helpAnswers = false;
    PressHelp();
    const auto alert = LastAlert();
    ASSERT_TRUE(alert.has_value());
    EXPECT_EQ(alert->message, "Gagal memanggil Petugas");
    EXPECT_EQ(alert->code, "913");

    // A disabled button sends nothing.
    lane.flag.SetEmergencyButtonState(false);
    PressHelp();
    std::lock_guard lock(mu);
    // Still the one request from the failed call above, as helps was not cleared: the second press
    // added none.
    EXPECT_EQ(helps.size(), 1u);
}

// A help request the back end answers late waits on a worker: the loop runs its other steps
// meanwhile, and the answer reaches the driver who called, never the next vehicle.
TEST_F(AlertsFixture, AHelpRequestAnsweredLateNeverHoldsTheLoop) {
    lane.flag.SetEmergencyButtonState(true);
    for (const bool resetMeanwhile : {false, true}) {
        {
            std::lock_guard lock(mu);
            alerts.clear();
        }
        ASSERT_TRUE(manual.core.Spawn(alertsHandler.HelpButton()));
        bool timerRan = false;
        // Queued behind the help call with no delay. RunPending works the loop but leaves worker
        // jobs waiting, so a timer that ran while one job is still queued proves that the call
        // gave the loop back instead of blocking on the request.
        manual.loop.PostAfter(std::chrono::milliseconds(0), [&] { timerRan = true; });
        manual.loop.RunPending();
        EXPECT_TRUE(timerRan);
        EXPECT_EQ(manual.queuedJobs(), 1u);  // the request, on the worker
        EXPECT_EQ(LastAlert()->message, "Sedang memanggil petugas. Mohon tunggu...");

        // Stands for the driver leaving before the answer. The late success must then not be
        // shown, so only the first notice remains: one alert instead of two.
        if (resetMeanwhile) lane.flag.Reset();
        manual.Settle();
        std::lock_guard lock(mu);
        ASSERT_EQ(alerts.size(), resetMeanwhile ? 1u : 2u) << resetMeanwhile;
        if (!resetMeanwhile) EXPECT_EQ(alerts.back().message, "Berhasil memanggil petugas. Mohon tunggu...");
    }
}

// Input changes while a report waits on the network are not queued one by one: the next report
// takes the latest levels.
TEST_F(AlertsFixture, IndicatorReportsCoalesceWhileOneWaits) {
    // printerUp stays true in this test, so the printer light expected to be off in the last
    // report comes from this flag alone.
    lane.flag.SetPrinterState(false);
    // Runs the loop after each change but no worker job, so the second and third change arrive
    // while the first report is still waiting for its internet check.
    auto change = [&](bool loop1, bool loop2) {
        ASSERT_TRUE(manual.loop.Post([&, loop1, loop2] { alertsHandler.Indicator(loop1, loop2, false, false, false, true); }));
        manual.loop.RunPending();
    };
    change(true, false);
    change(false, true);
    change(true, true);
    manual.Settle();
    std::lock_guard lock(mu);
    // Three changes make two reports. The first keeps the levels it started with, loop 1 alone;
    // the second takes the latest, both loops on. The state in between, loop 2 alone, is never
    // sent.
    EXPECT_EQ(internetChecks, 2);
    ASSERT_EQ(indicators.size(), 2u);
    EXPECT_TRUE(indicators[0].loop1 && !indicators[0].loop2);
    EXPECT_TRUE(indicators[1].loop1 && indicators[1].loop2);
    EXPECT_FALSE(indicators[1].printer);
}

// A lost device calls the operator; once the call is through, the process ends to open the
// device afresh, and an unanswered call leaves it running.
TEST_F(AlertsFixture, ALostDeviceEndsTheProcessOnlyOnceTheOperatorIsCalled) {
    struct Case {
        const char* name;
        bool printer;  // else the card reader's line
        bool answered;
        const char* type;
        const char* alert;  // the driver's alert; empty: none
        const char* code;
    };
    // The two devices differ when the call goes unanswered: the printer's alert is shown either
    // way, the card reader's only when the operator was reached.
    const Case cases[] = {
        {"printer, called", true, true, "emergency_printerdisconnected", "Printer tidak terhubung", "714"},
        {"printer, unanswered", true, false, "emergency_printerdisconnected", "Printer tidak terhubung", "714"},
        {"card reader, called", false, true, "emergency_emoneyscannerdisconnected", "Emoney scanner tidak terhubung", "717"},
        {"card reader, unanswered", false, false, "emergency_emoneyscannerdisconnected", "", ""},
    };
    // Starts the printer as connected, so that the loss in the first row is found through
    // printerUp and not already given by the flag.
    lane.flag.SetPrinterState(true);
    for (const Case& c : cases) {
        {
            std::lock_guard lock(mu);
            alerts.clear();
            helps.clear();
            indicators.clear();
            ended.clear();
        }
        helpAnswers = c.answered;
        // Up in the card reader rows, so that their single help request and dark light cannot come
        // from the printer.
        printerUp = !c.printer;
        if (c.printer) {
            // The losses come in by different ways: the printer's is noticed while an ordinary
            // indicator report is made, the card reader's is handed over as an error by whoever
            // reads its line.
            ASSERT_TRUE(manual.loop.Post([&] { alertsHandler.Indicator(true, false, false, false, false, true); }));
        } else {
            ASSERT_TRUE(manual.core.Spawn(alertsHandler.CardReaderLost(Error("read: input/output error"))));
        }
        manual.Settle();
        std::lock_guard lock(mu);
        // Exactly one request even when it fails, so an unanswered call is not repeated within the
        // same run.
        EXPECT_EQ(helps, std::vector<std::string>{c.type}) << c.name;
        ASSERT_EQ(indicators.size(), 1u) << c.name;
        EXPECT_FALSE(c.printer ? indicators[0].printer : indicators[0].paymentReader) << c.name;
        if (std::string(c.alert).empty()) {
            EXPECT_TRUE(alerts.empty()) << c.name;
        } else {
            ASSERT_EQ(alerts.size(), 1u) << c.name;
            EXPECT_EQ(alerts[0].message, c.alert) << c.name;
            EXPECT_EQ(alerts[0].code, c.code) << c.name;
        }
        // Status 1, once, and only after an answered call. Ending without one would take the lane
        // down with nobody told.
        EXPECT_EQ(ended, c.answered ? std::vector<int>{1} : std::vector<int>{}) << c.name;
    }
}

// The table as the display and the speaker take it: a prompt is a shipped file, a fixed code is
// empty or three digits, and a message whose code the caller gives shows that code and no other.
TEST(CustomerMessagesTest, EveryRowIsAnAlertTheDisplayAndSpeakerCanTake) {
    // This test does not use the fixture, so it has to set the icon address itself before AlertOf
    // builds a URL.
    config::Config cfg;
    cfg.BaseUrl = "http://icons.example";
    icons::InitIcons(cfg);
    // Relies on the enum counting up from 0 without gaps and on VehicleLocked being its last
    // value. A message added after it would not be checked until this bound is moved.
    for (int k = 0; k <= static_cast<int>(CustomerMessage::VehicleLocked); ++k) {
        const auto key = static_cast<CustomerMessage>(k);
        const CustomerMessageRow& row = MessageRow(key);
        EXPECT_FALSE(row.text.empty()) << k;
        if (!row.prompt.empty()) {
            EXPECT_NE(std::find(audio::prompts::All.begin(), audio::prompts::All.end(), row.prompt), audio::prompts::All.end())
                << row.prompt;
        }
        // Every row gets a plate and a caller's code, whether it uses them or not. The plate is
        // joined straight to the text, so a row that wants it on its own line must end in a line
        // break. "999" may appear only where callerCode is set.
        const AlertScreen shown = AlertOf(key, "B 1 AB", "999");
        EXPECT_EQ(shown.message, std::string(row.text) + "B 1 AB") << k;
        EXPECT_TRUE(shown.iconUrl.starts_with("http://icons.example/icon-virerud/")) << k;
        if (row.callerCode) {
            EXPECT_TRUE(row.code.empty()) << k;
            EXPECT_EQ(shown.customCode, "999") << k;
        } else {
            // For example "714" or an empty code passes, while "71" or "71a" does not.
            EXPECT_TRUE(row.code.empty() || (row.code.size() == 3 && row.code.find_first_not_of("0123456789") == std::string::npos))
                << k;
            EXPECT_EQ(shown.customCode, row.code) << k;
        }
    }
}

}  // namespace
}  // namespace virerud::control
