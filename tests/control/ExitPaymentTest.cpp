/*
 * Runs the exit's payment flow against fakes, feeding it scanned codes, card reads, charge
 * outcomes and an operator's rate, then checks what reached the back end, the display and the card
 * session. Inputs run as coroutines on a hand-driven loop, so a pause ends only when a test
 * advances the time. The fakes and hooks write to one shared event list, whose exact comparison
 * also catches steps that should not have happened. The second fixture starts from a visit with a
 * charge under way and covers how refused charges are shown.
 */
#include "control/ExitPayment.hpp"

#include "control/LaneState.hpp"
#include "control/TestSupport.hpp"
#include "payment/CardError.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <vector>

namespace virerud::control {
namespace {

using namespace std::chrono_literals;
using lane::State;
using payment::CardError;
using payment::CardErrorKind;
using paymentreader::DeductRefusal;

// The constructor takes only kind and status text, so the reason is set afterwards. The tests pair
// the two by hand, for example InsufficientBalance with "011004".
CardError Refused(DeductRefusal refusal, const char* status) {
    CardError error(CardErrorKind::Refused, status);
    error.refusal = refusal;
    return error;
}

// The exit's payment over a fake board, display and back end, recording what it hands to the
// completion and the card session.
struct ExitPaymentFixture : ::testing::Test {
    logger::LoggerSync log{"CONTROL", true};
    LaneState lane;
    FakeSignals signals;
    FakeDisplay display;
    TaskGroup tasks;
    ManualLane manual;
    AnswerWaits waits{manual.loop, display, [] { return 10; }};
    std::mutex mu;
    std::vector<std::string> events;                    // guarded by mu
    std::vector<backend::ParkingRateRequest> rateAsked;  // guarded by mu
    std::vector<backend::GateOutRequest> exitsSent;     // guarded by mu
    // SetUp fills the value; a test that needs another answer changes it, or sets the error,
    // before it sends its input.
    backend::WithError<backend::ParkingRate> rateAnswer;
    std::function<void()> whileAsking = [] {};  // runs inside the back end's rate call
    // The hook answers "QR" while the rate answer carries "QR-IN-ANSWER", so a test can tell which
    // of the two codes reached the payment screen.
    Qris qris{log, lane, signals, display, manual.core,
              Qris::Hooks{[](const std::string&, const std::string&, const std::string&)
                              -> backend::BackendResult<std::string> { return std::string("QR"); },
                          [](const std::string&) { return backend::WithError<std::int64_t>{200, std::nullopt}; },
                          [] { return false; }}};
    // A help request lands among the events as "help " and its type, so one sent unexpectedly
    // fails each test that compares the whole list.
    HelpDesk help{log,
                  [this](const backend::HelpRequest& req) -> backend::BackendResult<> {
                      Record("help " + req.type);
                      return {};
                  },
                  lane.params, lane.flag, [] { return std::string("2024-01-01 10:00:00"); }};
    CardCharges charges{log, lane, signals, help, manual.core};
    // The back end's exit calls; the entry's are not made here.
    struct Backend : QuietBackend {
        ExitPaymentFixture& f;
        explicit Backend(ExitPaymentFixture& fixture) : f(fixture) {}
        backend::WithError<backend::ParkingRate> CheckParkingRates(const backend::ParkingRateRequest& req) override {
            // Runs before mu is taken, so the hook may change the lane or call Record without
            // locking mu twice. The request is recorded after it, and the answer is read last.
            f.whileAsking();
            std::lock_guard lock(f.mu);
            f.rateAsked.push_back(req);
            return f.rateAnswer;
        }
        backend::WithError<std::string> GateOut(const backend::GateOutRequest& req) override {
            std::lock_guard lock(f.mu);
            f.exitsSent.push_back(req);
            // Each exit report is accepted with "OUT1", which differs from the visit's "TRX1", so
            // a test can see whether the answer's id was stored.
            return backend::WithError<std::string>{"OUT1", std::nullopt};
        }
    } backend{*this};
    // The card session, recording what the flow asks of it among the other events.
    struct Session : CardSession {
        ExitPaymentFixture& f;
        explicit Session(ExitPaymentFixture& fixture) : f(fixture) {}
        // Leaves no event, like Paid and Reset below, so these calls do not disturb the exact
        // event lists.
        void VisitStarted() override {}
        void ReadAgain() override { f.Record("card read again"); }
        void Read() override { f.Record("card restart"); }
        void Charge(ChargeRequest request) override {
            f.Record(request.afterOperatorRate ? "card deduct after operator rate" : "card deduct");
        }
        void Paid() override {}
        void Reset() override {}
        bool Charged() const override { return false; }
    } session{*this};
    // The completion's flows as far as the exit hands over to them.
    static lane::Co<> Free(ExitPaymentFixture* f, std::int64_t rate) {
        f->Record("free " + std::to_string(rate));
        co_return;
    }
    // Reports through the fake back end like the completion's one report step.
    static lane::Co<ExitReport> Report(ExitPaymentFixture* f, backend::GateOutRequest req, ExitSteps steps) {
        ExitReport report;
        report.answer = f->backend.GateOut(req);
        // The caller's own check decides when it gave one; otherwise a report is complete when the
        // back end answered without an error.
        const bool complete = steps.answered ? steps.answered(report.answer) : report.answer.ok();
        if (!complete) {
            // An incomplete report puts the gate-out state back to Ready and leaves report.end at
            // its default, with no "success" event.
            f->lane.flag.SetGateOutState(State::Ready);
            co_return report;
        }
        f->Record("success");  // the completion's transactionSuccess
        f->lane.flag.SetGateOutState(State::Done);
        report.end = ExitEnd::Completed;
        co_return report;
    }
    // Declared last because members are built in declaration order and destroyed in reverse: the
    // flow's collaborators exist before it is built and outlive it. Moving it above one of them
    // would hand it an object not yet constructed.
    ExitPayment exit{log, lane, manual.core, signals, display, backend, session, waits, qris, charges, help,
                     ExitPayment::Hooks{
                         [this](std::int64_t rate) { return Free(this, rate); },
                         [this](backend::GateOutRequest req, ExitSteps steps) {
                             return Report(this, std::move(req), std::move(steps));
                         },
                         [this] { Record("success"); },
                         [this](const std::string& file) { Record("prompt " + file); },
                         [this](const std::string& file) { Record("prompt now " + file); }}};

    // Each input runs its flow on the lane's loop to its end, or to a pause the test has not
    // given the time for yet.
    void Scanned(const std::string& text) { (void)manual.core.Run(exit.ScannedCode(text)); }
    void CardRead(const std::string& type, const std::string& number, std::uint32_t balance) {
        (void)manual.core.Run(exit.CardRead(type, number, balance));
    }
    void Charged(const payment::DeductOutcome& outcome) { (void)manual.core.Run(exit.CardCharged(outcome)); }

    // Sets up the state in which a scan may ask for a rate: a vehicle on loop1, a recognised plate
    // and a running visit. Tests take away one condition at a time or change the prepared answer.
    void SetUp() override {
        signals.loop1 = true;
        lane.flag.SetEmoneyScannerState(true);
        lane.flag.SetGatePosition(lane::GatePosition::Closed);
        lane.params.Write([](backend::Gate& g, backend::Pinout&) {
            g.Type = "out";
            g.GateID = "G2";
            g.VirerudDelayCheckXendit = 60;
        });
        lane.flag.withVisit([](lane::TransactionData& t) {
            t.TransactionId = "TRX1";
            t.LicensePlate = "B 1 AB";
            t.LprData = "lpr";
            t.LprDetected = true;
            t.InDateLocal = "2025-01-31 08:00:00";
        });
        rateAnswer.value = {.lp = "B 1 AB", .pr = 5000, .qris = "QR-IN-ANSWER", .trxId = "TRX1"};
    }
    void TearDown() override {
        tasks.StopAndJoin();
    }
    // Takes mu, which is not recursive, so it must not be called by code that already holds it.
    void Record(const std::string& what) {
        std::lock_guard lock(mu);
        events.push_back(what);
    }
    std::vector<std::string> Seen() {
        // Joins before locking: a task that still has to call Record needs mu, and joining it with
        // the lock held could never end.
        tasks.StopAndJoin();
        std::lock_guard lock(mu);
        return events;
    }
};

// The code is reset to 0 before each case, so a stored 0 means none was kept. "114" stops the flow
// with an alert and keeps no code, while "424" goes on, keeps 424 and raises no alert.
TEST_F(ExitPaymentFixture, RateRefusalsTellWhetherTheFlowGoesOn) {
    struct Case { const char* code; bool goOn; int stored; bool alert; };
    const Case cases[] = {{"114", false, 0, true},  {"313", false, 313, true}, {"411", false, 411, true},
                          {"413", false, 0, false}, {"424", true, 424, false}, {"611", true, 611, false},
                          {"612", true, 612, false}, {"912", false, 0, false}};
    for (const Case& c : cases) {
        lane.flag.SetCheckParkingRateErrorCode(0);
        // The display keeps its alerts across cases, so each case is judged by the growth of the
        // list and not by its size.
        const std::size_t before = display.Read([&] { return display.alerts.size(); });
        EXPECT_EQ(exit.IdentifyRateRefusal(Failure(c.code), "B 1 AB", "T1"), c.goOn) << c.code;
        EXPECT_EQ(lane.flag.GetCheckParkingRateErrorCode(), c.stored) << c.code;
        EXPECT_EQ(display.Read([&] { return display.alerts.size(); }) - before, c.alert ? 1u : 0u) << c.code;
    }
    // The last case that raises an alert is "411", so back() is its message, ending in the plate
    // passed in.
    EXPECT_EQ(display.Read([&] { return display.alerts.back().message; }),
              "Data transaksi tidak ditemukan\nPastikan Anda scan tiket atau tap kartu prepaid pada saat masuk\nB 1 AB");
}

TEST_F(ExitPaymentFixture, AScannedTicketAsksTheRateOnceAndShowsThePayment) {
    Scanned("https://park.example/t?ticket_id=TK7");
    ASSERT_EQ(rateAsked.size(), 1u);
    // Only the ticket_id value of the scanned link goes to the back end, while the visit keeps the
    // whole scanned text, as checked below.
    EXPECT_EQ(rateAsked[0].ticketId, "TK7");
    EXPECT_EQ(rateAsked[0].gateId, "G2");
    EXPECT_EQ(rateAsked[0].lprData, "lpr");
    const auto shown = display.Read([&] { return display.payments.back(); });
    EXPECT_EQ(shown.message, kCardOrQrisMessage);
    EXPECT_EQ(shown.qris, "QR-IN-ANSWER");
    // The price of 5000 is shown with a dot between the thousands.
    EXPECT_EQ(shown.totalPrice, "Rp 5.000");
    EXPECT_EQ(lane.flag.VisitSnapshot().TicketId, "https://park.example/t?ticket_id=TK7");
    EXPECT_EQ(lane.flag.GetCheckParkingRateState(), State::Done);
    EXPECT_EQ(Seen(), std::vector<std::string>{"card deduct"});

    // The rate is known: a second ticket is not asked about.
    Scanned("TK8");
    EXPECT_EQ(rateAsked.size(), 1u);
}

// A rate answer that comes after the lane was reset belongs to the vehicle that left: the one
// now at the lane keeps its own visit, and no payment screen shows the other's rate.
TEST_F(ExitPaymentFixture, ARateAnswerForAResetVisitIsDropped) {
    // Swaps the visit in the middle of the rate call: the flow asked for TRX1, and by the time the
    // answer arrives TRX2 is at the lane with its own price of 7000.
    whileAsking = [this] {
        lane.flag.EndVisit();
        lane.flag.withVisit([](lane::TransactionData& t) {
            t.TransactionId = "TRX2";
            t.LprDetected = true;
            t.Price = lane::Rupiah(7000);
        });
    };
    // Matches neither the old visit nor the new one, so an answer applied by mistake would show up
    // in the transaction id as well as in the price.
    rateAnswer.value.trxId = "TRX9";
    Scanned("TK7");
    ASSERT_EQ(rateAsked.size(), 1u);
    const lane::TransactionData now = lane.flag.VisitSnapshot();
    EXPECT_EQ(now.TransactionId, "TRX2");
    EXPECT_EQ(now.Price, lane::Rupiah(7000));
    EXPECT_EQ(now.QRIS, "");
    // Ready and unchecked, so the vehicle now at the lane can still have its own rate asked.
    EXPECT_EQ(lane.flag.GetCheckParkingRateState(), State::Ready);
    EXPECT_FALSE(lane.flag.GetParkingRateChecked());
    EXPECT_TRUE(display.Read([&] { return display.payments.empty(); }));
    EXPECT_TRUE(Seen().empty());
}

TEST_F(ExitPaymentFixture, ATicketWithoutARecognisedPlateOrVehicleAsksNothing) {
    signals.loop1 = false;
    Scanned("TK7");
    // The vehicle is put back so that the second scan can be turned away only for the missing
    // plate.
    signals.loop1 = true;
    lane.flag.withVisit([](lane::TransactionData& t) { t.LprDetected = false; });
    Scanned("TK7");
    EXPECT_TRUE(rateAsked.empty());
    EXPECT_EQ(lane.flag.GetCheckParkingRateState(), State::Ready);
}

TEST_F(ExitPaymentFixture, ARateOfNothingIsAFreeExit) {
    rateAnswer.value.pr = 0;
    Scanned("TK7");
    // The exact list also shows that no card charge was started for a price of 0.
    EXPECT_EQ(Seen(), std::vector<std::string>{"free 0"});
}

TEST_F(ExitPaymentFixture, ACardAsksTheRateWithItsBalanceAndIsChargedNext) {
    CardRead("Mandiri", "6032", 12000);
    ASSERT_EQ(rateAsked.size(), 1u);
    // A card has no ticket, so its number takes the ticket's place in the request.
    EXPECT_EQ(rateAsked[0].ticketId, "6032");
    EXPECT_EQ(rateAsked[0].cardBal, 12000);
    const auto visit = lane.flag.VisitSnapshot();
    EXPECT_EQ(visit.CardType, "Mandiri");
    EXPECT_EQ(visit.CardBalance, 12000u);
    EXPECT_EQ(visit.Price, lane::Rupiah(5000));
    EXPECT_EQ(display.Read([&] { return display.payments.back().message; }), kCardOrQrisMessage);
    EXPECT_EQ(Seen(), std::vector<std::string>{"card deduct"});

    // One rate query per visit.
    CardRead("Mandiri", "6032", 12000);
    EXPECT_EQ(rateAsked.size(), 1u);
    // The repeated read is handed back to the session to read again, with no second rate request
    // and no second charge.
    EXPECT_EQ(Seen().back(), "card read again");
}

TEST_F(ExitPaymentFixture, ARefusedCardRateLetsTheSessionStartOver) {
    // The answer still holds SetUp's rate of 5000 beside the error, so this also shows that the
    // error wins over the value.
    rateAnswer.error = backend::BackendError::Refusal(411);
    CardRead("Mandiri", "6032", 12000);
    EXPECT_EQ(Seen(), std::vector<std::string>{"card restart"});
    // Both the checked flag and the state go back, otherwise the one-query-per-visit rule would
    // block the next tap.
    EXPECT_FALSE(lane.flag.GetParkingRateChecked());
    EXPECT_EQ(lane.flag.GetCheckParkingRateState(), State::Ready);
    EXPECT_EQ(display.Read([&] { return display.alerts.back().customCode; }), "411");
}

TEST_F(ExitPaymentFixture, TheCashCodeLetsOutOnlyAVisitWhoseRateIsKnown) {
    // Sets the two rate marks by hand, without a query. The checked flag alone is not enough:
    // while the state is Processing the cash code is ignored, and the same code works once it is
    // Done.
    lane.flag.SetParkingRateChecked(true);
    lane.flag.SetCheckParkingRateState(State::Processing);
    Scanned("QRCASH-1234");
    EXPECT_TRUE(exitsSent.empty()) << "the rate is still being asked";

    lane.flag.SetCheckParkingRateState(State::Done);
    Scanned("NOT-CASH");
    EXPECT_TRUE(exitsSent.empty());
    Scanned("QRCASH-1234");
    ASSERT_EQ(exitsSent.size(), 1u);
    EXPECT_EQ(exitsSent[0].qr, "QRCASH-1234");
    EXPECT_EQ(exitsSent[0].trxId, "TRX1");
    EXPECT_EQ(lane.flag.VisitSnapshot().PaymentMethod, "Cash");
    // The fixture's report step does not store the answer's id, so "OUT1" gets into the visit
    // through the exit flow itself.
    EXPECT_EQ(lane.flag.VisitSnapshot().TransactionId, "OUT1");
    EXPECT_EQ(lane.flag.GetGateOutState(), State::Done);
    EXPECT_EQ(Seen(), std::vector<std::string>{"success"});
}

// The rate an operator set, shown through the exit's own entry: the payment screen with the
// card charged even after an earlier charge, or, for nothing owed, the visit shown paid and its
// exit reported with the visit's card.
TEST_F(ExitPaymentFixture, AnOperatorsRateIsShownOrLetsTheVisitOutFree) {
    // A copy, edited here and handed to ShowRate; the lane's own visit is not given the new price
    // by the test.
    lane::TransactionData visit = lane.flag.VisitSnapshot();
    visit.Price = lane::Rupiah(3000);
    visit.QRIS = "QR-OP";
    (void)manual.core.Run(exit.ShowRate({visit, true}));
    const auto shown = display.Read([&] { return display.payments.back(); });
    EXPECT_EQ(shown.message, kCardOrQrisMessage);
    EXPECT_EQ(shown.totalPrice, "Rp 3.000");
    EXPECT_EQ(shown.qris, "QR-OP");
    EXPECT_TRUE(exitsSent.empty());

    visit.Price = lane::Rupiah(0);
    visit.CardType = "Mandiri";
    visit.CardNumber = "6032";
    (void)manual.core.Run(exit.ShowRate({visit, true}));
    EXPECT_EQ(display.Read([&] { return display.payments.back().message; }), "Transaksi sudah dibayar");
    ASSERT_EQ(exitsSent.size(), 1u);
    EXPECT_EQ(exitsSent[0].trxId, "TRX1");
    EXPECT_EQ(exitsSent[0].paymentcardNumber, "6032");
    // Covers both calls: the rate of 3000 gives the charge, the rate of 0 only the success. No
    // "free 0" appears, because the paid visit goes out through the report step and not the free
    // exit.
    EXPECT_EQ(Seen(), (std::vector<std::string>{"card deduct after operator rate", "success"}));
}

// A refused charge of the visit's card, with the visit a charge was started for.
struct CardChargeFixture : ExitPaymentFixture {
    void SetUp() override {
        ExitPaymentFixture::SetUp();
        lane.flag.with([](lane::LaneData& d) {
            // The charge has its own record inside the visit, with "TRX-1" where the visit itself
            // has "TRX1".
            lane::TransactionData& charge = d.visit.charge;
            charge.TransactionId = "TRX-1";
            charge.LicensePlate = "B 1 AB";
            charge.Price = lane::Rupiah(5000);
            charge.QRIS = "qris-content";
        });
    }
    std::vector<std::string> Messages(std::size_t from = 0) {
        // Copies under the display's Read, so the result stays valid while more messages arrive.
        // The start index must not exceed the number of messages; an earlier MessageCount() always
        // fits, as long as the list only grows.
        return display.Read([&] { return std::vector<std::string>(display.messages.begin() + from, display.messages.end()); });
    }
    std::size_t MessageCount() {
        return display.Read([&] { return display.messages.size(); });
    }
    // Takes the flow by value so that it lives in this coroutine's frame until it is finished. The
    // flag is set only after that and must outlive the flow.
    static lane::Co<> Then(lane::Co<> flow, bool* ended) {
        co_await std::move(flow);
        *ended = true;
    }
    void Outcome(const CardError& error, bool visitEnded = false) {
        payment::DeductOutcome outcome;
        outcome.error = error;
        outcome.visitEnded = visitEnded;
        Charged(outcome);
    }
};

// The cases share one lane, display and clock, so each compares only the messages added since it
// began. An empty list means the refusal must stay off the screen. The balance case shows "Rp 0"
// because the fixture sets no card balance.
TEST_F(CardChargeFixture, EachRefusalShowsItsScreensInOrder) {
    const std::string qris = "Silahkan melakukan pembayaran menggunakan QRIS";
    struct Case {
        const char* name;
        CardError error;
        std::vector<std::string> screens;
    };
    const std::vector<Case> cases{
        {"no card", CardError(CardErrorKind::NoCard, payment::kNoCard), {}},
        {"too soon", Refused(DeductRefusal::TooSoon, "011007"), {}},
        {"inactive card", Refused(DeductRefusal::InactiveCard, "011009"), {}},
        {"no answer", CardError(CardErrorKind::ReadTimeout, "read timeout"),
         {"/alert " + qris + " [911]", "/payment " + qris}},
        {"general error", Refused(DeductRefusal::GeneralError, "011001"),
         {"/alert " + qris + " [911]", "/payment " + qris}},
        {"balance too low", Refused(DeductRefusal::InsufficientBalance, "011004"),
         {"/alert Saldo Anda tidak cukup [612]",
          "/payment Saldo Anda tidak mencukupi untuk melakukan pembayaran\nSaldo Anda tersisa Rp 0"}},
        {"lost contact", Refused(DeductRefusal::ContactLost, "011005"),
         {"/alert Mohon tap kembali kartu sebelumnya [011005]"}},
        {"card wait timeout", Refused(DeductRefusal::CardWaitTimeout, "011002"),
         {"/payment Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = MessageCount();
        Outcome(c.error);
        // The payment screen after an alert comes a moment later.
        manual.Advance(c.screens.size() > 1 ? 1300ms : 100ms);
        EXPECT_EQ(Messages(before), c.screens);
    }
}

// The card session waits for the outcome's flow before its next poll: the flow ends only once
// the payment screen is back after the alert, so a card left on the reader is not charged (and
// its refusal not shown) before the driver has read the alert.
TEST_F(CardChargeFixture, TheOutcomeEndsOnlyWhenThePaymentScreenIsBack) {
    bool ended = false;
    payment::DeductOutcome outcome;
    outcome.error = Refused(DeductRefusal::InsufficientBalance, "011004");
    // Spawned inside Then instead of run directly, so that the test can see the moment the flow
    // ends and not only what it displayed.
    ASSERT_TRUE(manual.core.Spawn(Then(exit.CardCharged(outcome), &ended)));
    // Checks both sides of the pause: at 999 ms only the alert is there, and 1 ms later the
    // payment screen is back and the flow has ended.
    manual.Advance(999ms);
    EXPECT_FALSE(ended);
    EXPECT_EQ(Messages(), std::vector<std::string>{"/alert Saldo Anda tidak cukup [612]"});
    manual.Advance(1ms);
    EXPECT_TRUE(ended);
    EXPECT_EQ(Messages().size(), 2u);
}

TEST_F(CardChargeFixture, NothingFollowsAnAlertOnceTheVisitMovedOn) {
    Outcome(Refused(DeductRefusal::InsufficientBalance, "011004"));
    // The reset falls within the pause after the alert, so the flow has to look at the visit again
    // when it wakes, before it shows the payment screen.
    lane.flag.Reset();  // the vehicle backed off: the lane's reset
    manual.Advance(1300ms);
    EXPECT_EQ(Messages(), std::vector<std::string>{"/alert Saldo Anda tidak cukup [612]"});
}

TEST_F(CardChargeFixture, AnOutcomeForAResetVisitShowsNothing) {
    for (const CardError& error : {CardError(CardErrorKind::ReadTimeout, "read timeout"),
                                   Refused(DeductRefusal::InsufficientBalance, "011004"),
                                   CardError(CardErrorKind::OutcomeUnknown, payment::kDeductOutcomeUnknown)}) {
        SCOPED_TRACE(error.text);
        // The lane itself is not reset here, so the outcome's visitEnded mark alone has to keep
        // the screens away.
        Outcome(error, true);
    }
    // Goes past the 1000 ms pause, so a payment screen that was merely delayed would be caught
    // too.
    manual.Advance(1300ms);
    EXPECT_TRUE(Messages().empty());
    EXPECT_TRUE(display.Read([&] { return display.waits.empty(); }));
}

}  // namespace
}  // namespace virerud::control
