// Card payment at the exit: the outcome of each deduction.

#include "control/Controller.hpp"

#include "display/ApiUI.hpp"
#include "audio/Prompts.hpp"
#include "companion/CompanionSocket.hpp"
#include "control/PaymentScreen.hpp"
#include "control/VisitAnswers.hpp"
#include "control/Utilities.hpp"
#include "icons/Icons.hpp"
#include "lib/logger/GoFormat.hpp"
#include "payment/Amount.hpp"
#include "payment/STI.hpp"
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
// Shown while the reader is still being asked about a charge; the second text replaces it once the
// reader could not settle the question.
constexpr const char* kDeductCheckingMessage = "Mohon tunggu\nPembayaran sedang diperiksa";
constexpr const char* kDeductUncertainMessage =
    "Mohon tunggu\nPembayaran belum dapat dipastikan\nPetugas sedang dipanggil";
}  // namespace

void Controller::showPayment(const std::string& message, const PaymentScreen& s) {
    (void)display_.Payment(PaymentValuesOf(message, s));
}

void Controller::cardDeductOutcome(const payment::DeductOutcome& outcome) {
    if (!flag.GetEmoneyScannerState()) {
        log.Warn("STI deduct handler called, but STI is disabled");
        return;
    }
    using payment::CardErrorKind;
    const std::optional<payment::CardError>& error = outcome.error;
    const bool unknown = error && (error->kind == CardErrorKind::OutcomeUnknown ||
                                   error->kind == CardErrorKind::OutcomeUnresolved);
    // The card may have been charged: neither a QRIS invitation nor a second tap, only patience
    // while the reader is asked, and the operator when it cannot tell.
    if (unknown) {
        charges_->EndInFlight();
        // A visit reset meanwhile left nobody to tell; the open intent goes to the next start.
        if (outcome.visitEnded) return;
        if (error->kind == CardErrorKind::OutcomeUnknown) {
            (void)ui->Wait(kDeductCheckingMessage, "");
        } else {
            (void)ui->Wait(kDeductUncertainMessage, "");
            helpDesk->RaiseLogged("help");
        }
        return;
    }
    const backend::Gate g = gate();
    const lane::TransactionData temp = flag.ChargeSnapshot();
    if (error && outcome.visitEnded) {
        // Nothing was charged, and the lane has moved on to the next visit.
        charges_->CloseIntent();
        charges_->EndInFlight();
        return;
    }
    const PaymentScreen screen = MakePaymentScreen(temp, log);
    qris_->GenerateIfMissing(screen);
    std::string trxQris;
    std::uint32_t trxBalance = 0;
    flag.withVisit([&](lane::TransactionData& visit) {
        trxQris = visit.QRIS;
        trxBalance = visit.CardBalance;
    });
    log.Infof("temp QRIS: %s", temp.QRIS);
    log.Infof("transaction QRIS: %s", trxQris);

    if (error) {
        // Nothing was charged.
        charges_->CloseIntent();
        charges_->EndInFlight();
        deductErrorReaction(*error, screen, trxBalance);
        return;
    }
    const std::string& cardType = outcome.cardType;
    const std::string& cardNumber = outcome.cardNumber;
    const std::string& settlement = outcome.settlement;
    const std::uint32_t balance = outcome.balance;

    // From here the visit is paid by card: its charge record holds the card.
    const std::string trxId = flag.with([&](lane::LaneData& d) {
        lane::TransactionData& charge = d.visit.charge;
        charge.CardType = cardType;
        charge.CardNumber = cardNumber;
        charge.CardBalance = balance;
        return charge.TransactionId;
    });
    const std::string rate = std::to_string(temp.Price), fine = std::to_string(temp.Fine),
                      total = std::to_string(temp.Price + temp.Fine);
    // The charge is on disk, settlement and exit row, before anything is shown or reported.
    (void)charges_->SaveSettlementRow(payment::files::SettlementData{trxId, temp.TicketId, temp.OutDate, cardType,
                                                                     cardNumber, rate, fine, total, settlement, ""});
    const payment::files::GateOutData exitRow{g.GateID, trxId, settlement, cardType, cardNumber,
                                              temp.LicensePlate, temp.InDateLocal, "", rate, fine, total};
    const bool written = charges_->BeginExitRow(exitRow);
    charges_->CloseIntent();
    charges_->EndInFlight();

    AnswerWaitGuard wait{answerWaits_.Start()};
    if (!flag.TryClaimGateOut()) {
        log.Error("gate out has taken by another process");
        // Charged all the same: the exit row stays for the companion service to deliver.
        charges_->EndExitRow(exitRow, false);
        charges_->ChargedWithoutExit(trxId);
        return;
    }
    log.Info("transaction ID: " + trxId);
    log.Info("card type: " + cardType);
    log.Info("card number: " + cardNumber);
    log.Info("plate number: " + temp.LicensePlate);
    log.Info("settlement: " + settlement);
    (void)ui->Wait("Proses transaksi", "");

    auto out = apiClient->GateOut(backend::GateOutRequest{g.GateID, trxId, settlement, cardType, cardNumber,
                                                      temp.LicensePlate, temp.InDateLocal, ""});
    charges_->EndExitRow(exitRow, out.ok() && written);
    (void)wait.wait->Close(false);

    // A vehicle that backed off while its card was charged: reported, but the barrier stays
    // down for an empty lane, and for the next vehicle that a reset made way for.
    if (outcome.visitEnded || !signals_.Loop1()) {
        flag.SetGateOutState(State::Ready);
        charges_->ChargedWithoutExit(trxId);
        return;
    }
    showAlert("Transaksi berhasil", "", icons::TransaksiBerhasil());
    flag.with([&](lane::LaneData& d) {
        for (lane::TransactionData* record : {&d.visit.charge, &d.visit.gate}) {
            record->TransactionId = out.value;
            record->PaymentMethod = "Prepaid Card";
        }
    });
    completion_->TransactionSuccess();
    flag.SetGateOutState(State::Done);
}

void Controller::showPaymentAfterAlert(const std::string& message, const PaymentScreen& screen) {
    const std::uint64_t visit = flag.Visit();
    // The session charges nothing before the driver has read the alert and has the payment
    // screen back, so the screens come in this order even with the card left on the reader.
    if (sti_) sti_->HoldNextPoll(kAlertPause);
    cardScreenLater_ = timers_.After(kAlertPause, [this, visit, message, screen](std::stop_token) {
        if (flag.Visit() != visit || flag.GetTransactionStatus()) return;
        showPayment(message, screen);
    });
}

void Controller::deductErrorReaction(const payment::CardError& error, const PaymentScreen& screen,
                                     std::uint32_t cardBalance) {
    using payment::CardErrorKind;
    using paymentreader::DeductRefusal;
    auto suggestQris = [&](const std::string& code) {
        showAlert("Silahkan melakukan pembayaran menggunakan QRIS", code, icons::PembayaranQRIS());
        showPaymentAfterAlert("Silahkan melakukan pembayaran menggunakan QRIS", screen);
    };
    switch (error.kind) {
    case CardErrorKind::NoCard: return;
    case CardErrorKind::NotRecorded:
        // Nothing was charged; the lane cannot charge until its files take a record again, and
        // the session keeps trying at every poll.
        if (!charges_->FirstRefusalOfVisit(flag.ChargeSnapshot().TransactionId)) return;
        showAlert("Silakan tekan tombol bantuan untuk memanggil petugas", "911", icons::TekanTombolBantuan());
        helpDesk->RaiseLogged("help");
        return;
    case CardErrorKind::ReadTimeout: suggestQris("911"); return;
    case CardErrorKind::Refused: break;
    default:
        // Played on this task, so the next poll waits for the prompt to end.
        if (onPlayPrompt) onPlayPrompt(std::string(audio::prompts::TapKembaliKartu));
        return;
    }
    switch (error.refusal) {
    case DeductRefusal::TooSoon:
    case DeductRefusal::InactiveCard: return;
    case DeductRefusal::GeneralError:
    case DeductRefusal::WrongKey: suggestQris("911"); return;
    case DeductRefusal::CardWaitTimeout: {
        PaymentScreen ready = screen;
        ready.qrisMessage = kQrisReady;
        showPayment(kCardOrQrisMessage, ready);
        playPrompt(std::string(audio::prompts::TapKembaliKartu));
        return;
    }
    case DeductRefusal::InsufficientBalance:
        playPrompt(std::string(audio::prompts::SaldoTidakCukup));
        showAlert("Saldo Anda tidak cukup", "612", icons::SaldoTidakCukup());
        showPaymentAfterAlert(Sprintf("Saldo Anda tidak mencukupi untuk melakukan pembayaran\nSaldo Anda tersisa %s",
                                      formatRupiah(cardBalance)),
                              screen);
        return;
    case DeductRefusal::ContactLost:
    case DeductRefusal::PreviousCardExpected:
    case DeductRefusal::SameAmountExpected:
        showAlert("Mohon tap kembali kartu sebelumnya", error.text, icons::TapKartuKembali());
        return;
    case DeductRefusal::None: break;
    }
    if (onPlayPrompt) onPlayPrompt(std::string(audio::prompts::TapKembaliKartu));
}

}  // namespace virerud::control
