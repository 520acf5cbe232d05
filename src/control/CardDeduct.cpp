// Decides what follows each card charge at the exit: patience while the reader cannot tell
// whether the card was charged, the alert and screen for each refusal, and for a charge made,
// its records on disk before the exit is reported and the barrier opens.

#include "control/ExitPayment.hpp"

#include "audio/Prompts.hpp"
#include "control/CustomerMessages.hpp"
#include "control/LaneState.hpp"
#include "control/Utilities.hpp"
#include "lib/logger/GoFormat.hpp"
#include "payment/CardError.hpp"
#include "payment/files/LogCSVService.hpp"
#include "payment/files/Settlement.hpp"

#include <optional>

namespace virerud::control {

using namespace std::chrono_literals;
using lane::State;
using logger::Sprintf;

namespace {
// Between an alert after a refused charge and the payment screen that follows it.
constexpr std::chrono::seconds kAlertPause{1};
constexpr const char* kDeductCheckingMessage = "Mohon tunggu\nPembayaran sedang diperiksa";
constexpr const char* kDeductUncertainMessage =
    "Mohon tunggu\nPembayaran belum dapat dipastikan\nPetugas sedang dipanggil";
}  // namespace

lane::Co<> ExitPayment::CardCharged(payment::DeductOutcome outcome) {
    if (!lane_.flag.GetEmoneyScannerState()) {
        log_.Warn("STI deduct handler called, but STI is disabled");
        co_return;
    }
    // A reset held back while the outcome was unknown follows once it has been dealt with.
    struct AfterOutcome {
        CardCharges& charges;
        ~AfterOutcome() { charges.AfterOutcome(); }
    } after{charges_};
    using payment::CardErrorKind;
    const std::optional<payment::CardError>& error = outcome.error;
    // The card may have been charged: neither a QRIS invitation nor a second tap, only patience
    // while the reader is asked, and the operator when it cannot tell.
    if (error && error->kind == CardErrorKind::OutcomeUnknown) {
        const bool vehicleGone = !signals_.Loop1();
        co_await records([this, &vehicleGone] { charges_.OutcomeUnknown(vehicleGone); });
        if (outcome.visitEnded) co_return;
        (void)display_.Wait({kDeductCheckingMessage, ""});
        co_return;
    }
    if (error && error->kind == CardErrorKind::OutcomeUnresolved) {
        co_await records([this] { charges_.OutcomeUnresolved(); });
        if (outcome.visitEnded) co_return;
        (void)display_.Wait({kDeductUncertainMessage, ""});
        co_return;
    }
    if (error && outcome.visitEnded) {
        // Nothing was charged, and the lane has moved on to the next visit.
        co_await records([this] { charges_.ChargeRefused(); });
        co_return;
    }
    const backend::Gate g = lane_.params.gate();
    const lane::TransactionData temp = lane_.flag.ChargeSnapshot();
    const PaymentScreen screen = MakePaymentScreen(temp, log_);
    qris_.GenerateIfMissing(screen);
    std::string trxQris;
    std::uint32_t trxBalance = 0;
    lane_.flag.withVisit([&](lane::TransactionData& visit) {
        trxQris = visit.QRIS;
        trxBalance = visit.CardBalance;
    });
    log_.Infof("temp QRIS: %s", temp.QRIS);
    log_.Infof("transaction QRIS: %s", trxQris);

    if (error) {
        // Nothing was charged.
        co_await records([this] { charges_.ChargeRefused(); });
        co_await chargeRefused(*error, screen, trxBalance);
        co_return;
    }
    const std::string& cardType = outcome.cardType;
    const std::string& cardNumber = outcome.cardNumber;
    const std::string& settlement = outcome.settlement;
    const std::uint32_t balance = outcome.balance;

    // Every record of the charge is made from what was charged and for whom, as it was decided
    // before the deduct went out: the lane's records may have changed since.
    ChargeAttempt attempt = charges_.Attempt().value_or(ChargeAttempt{});
    if (attempt.trxId.empty() && attempt.amount == 0) {
        log_.Error("card charged without a recorded attempt: recorded from the visit's charge record");
        attempt.visit = lane_.flag.Visit();
        attempt.trxId = temp.TransactionId;
        attempt.ticketId = temp.TicketId;
        attempt.plate = temp.LicensePlate;
        attempt.date = temp.InDateLocal;
        attempt.outDate = temp.OutDate;
        attempt.rate = temp.Price;
        attempt.fine = temp.Fine;
        attempt.amount = static_cast<std::uint32_t>((temp.Price + temp.Fine).whole());
    }
    attempt.cardType = cardType;
    attempt.cardNumber = cardNumber;
    const payment::files::DeductIntent intent = attempt.Intent();
    const std::string trxId = attempt.trxId;
    // From here the visit is paid by card: its charge record holds the card, while it is still
    // the visit charged.
    const bool sameVisit = lane_.flag.with([&](lane::LaneData& d) {
        if (d.visitCount != attempt.visit || d.visit.charge.TransactionId != trxId) return false;
        lane::TransactionData& charge = d.visit.charge;
        charge.CardType = cardType;
        charge.CardNumber = cardNumber;
        charge.CardBalance = balance;
        return true;
    });
    // The charge is on disk, settlement and exit row, before anything is shown or reported.
    const payment::files::GateOutData exitRow = ExitRowOf(g.GateID, intent, settlement);
    struct Rows {
        bool settled = false, written = false;
    };
    const Rows rows = co_await records([&] {
        Rows made;
        made.settled = charges_.SaveSettlementRow(SettlementRowOf(intent, settlement));
        made.written = charges_.BeginExitRow(exitRow);
        charges_.ChargeMade();
        return made;
    });

    const AnswerWaitGuard wait{waits_.Start()};
    if (!lane_.flag.TryClaimGateOut()) {
        log_.Error("gate out has taken by another process");
        // Charged all the same: the exit row stays for the companion service to deliver.
        co_await records([&] {
            charges_.EndExitRow(exitRow, false);
            charges_.ChargeKept(rows.settled || rows.written);
            charges_.ChargedWithoutExit(trxId);
        });
        co_return;
    }
    log_.Info("transaction ID: " + trxId);
    log_.Info("card type: " + cardType);
    log_.Info("card number: " + cardNumber);
    log_.Info("plate number: " + attempt.plate);
    log_.Info("settlement: " + settlement);
    (void)display_.Wait({"Proses transaksi", ""});

    backend::GateOutRequest req{g.GateID, trxId, settlement, cardType, cardNumber, attempt.plate, attempt.date, ""};
    // The card is charged: the vehicle goes whatever the back end answers (a report it did not
    // take stays in the exit row for the companion service), unless it backed off meanwhile.
    ExitSteps steps{.claimed = true,
                    .paid = true,
                    .answered = [&](const backend::WithError<std::string>& answer) {
                        // A vehicle that backed off while its card was charged: reported, but the
                        // barrier stays down for an empty lane, and for the next vehicle that a
                        // reset made way for.
                        if (outcome.visitEnded || !sameVisit || lane_.flag.Visit() != attempt.visit ||
                            !signals_.Loop1())
                            return false;
                        (void)display_.Alert(AlertOf(CustomerMessage::PaymentDone));
                        lane_.flag.with([&](lane::LaneData& d) {
                            for (lane::TransactionData* record : {&d.visit.charge, &d.visit.gate}) {
                                record->TransactionId = answer.value;
                                record->PaymentMethod = "Prepaid Card";
                            }
                        });
                        return true;
                    }};
    // Named first: the call's by-value arguments must not end inside the co_await (g++ 12).
    auto reporting = hooks_.reportExit(std::move(req), std::move(steps));
    const ExitReport report = co_await std::move(reporting);
    (void)wait.wait->Close(false);
    const bool reported = report.answer.ok();
    co_await records([&] {
        charges_.EndExitRow(exitRow, reported && rows.written);
        charges_.ChargeKept(rows.settled || rows.written || reported);
        if (report.end != ExitEnd::Completed) charges_.ChargedWithoutExit(trxId);
    });
}

lane::Co<> ExitPayment::showPaymentAfterAlert(std::string message, PaymentScreen screen) {
    const std::uint64_t visit = lane_.flag.Visit();
    co_await core_.Sleep(kAlertPause);
    if (lane_.flag.Visit() != visit || lane_.flag.GetTransactionStatus()) co_return;
    showPayment(message, screen);
}

lane::Co<> ExitPayment::playNow(std::string file) {
    if (!co_await core_.Io([this, &file] { hooks_.promptNow(file); }))
        log_.Errorf("lane I/O queue full, prompt dropped: %s", file);
}

lane::Co<> ExitPayment::chargeRefused(payment::CardError error, PaymentScreen screen, std::uint32_t cardBalance) {
    using payment::CardErrorKind;
    using paymentreader::DeductRefusal;
    const std::string qris = TextOf(CustomerMessage::UseQris);
    switch (error.kind) {
    case CardErrorKind::NoCard: co_return;
    case CardErrorKind::NotRecorded: {
        // Paid by QRIS meanwhile: nothing to tell, the back end opens the barrier.
        if (charges_.PaidByQris(lane_.flag.ChargeSnapshot().TransactionId)) co_return;
        // Nothing was charged; the lane cannot charge until its files take a record again, and
        // the session keeps trying at every poll.
        if (!charges_.FirstRefusalOfVisit(lane_.flag.ChargeSnapshot().TransactionId)) co_return;
        (void)display_.Alert(AlertOf(CustomerMessage::PressHelpButton));
        co_await records([this] { (void)help_.RaiseLogged("help"); });
        co_return;
    }
    case CardErrorKind::ReadTimeout:
        (void)display_.Alert(AlertOf(CustomerMessage::UseQris, "", "911"));
        co_await showPaymentAfterAlert(qris, screen);
        co_return;
    case CardErrorKind::Refused: break;
    default: co_await playNow(std::string(audio::prompts::TapKembaliKartu)); co_return;
    }
    switch (error.refusal) {
    case DeductRefusal::TooSoon:
    case DeductRefusal::InactiveCard: co_return;
    case DeductRefusal::GeneralError:
    case DeductRefusal::WrongKey:
        (void)display_.Alert(AlertOf(CustomerMessage::UseQris, "", "911"));
        co_await showPaymentAfterAlert(qris, screen);
        co_return;
    case DeductRefusal::CardWaitTimeout: {
        PaymentScreen ready = screen;
        ready.qrisMessage = kQrisReady;
        showPayment(kCardOrQrisMessage, ready);
        hooks_.prompt(std::string(audio::prompts::TapKembaliKartu));
        co_return;
    }
    case DeductRefusal::InsufficientBalance:
        hooks_.prompt(PromptOf(CustomerMessage::BalanceTooLow));
        (void)display_.Alert(AlertOf(CustomerMessage::BalanceTooLow));
        co_await showPaymentAfterAlert(
            Sprintf("Saldo Anda tidak mencukupi untuk melakukan pembayaran\nSaldo Anda tersisa %s", formatRupiah(cardBalance)),
            screen);
        co_return;
    case DeductRefusal::ContactLost:
    case DeductRefusal::PreviousCardExpected:
    case DeductRefusal::SameAmountExpected:
        (void)display_.Alert(AlertOf(CustomerMessage::TapPreviousCardAgain, "", error.text));
        co_return;
    case DeductRefusal::None: break;
    }
    co_await playNow(std::string(audio::prompts::TapKembaliKartu));
}

}  // namespace virerud::control
