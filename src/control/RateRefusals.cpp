// Decides which refusals of the rate query end it and which let the exit go on, what the driver
// is shown for each, and what follows a refusal that lets the exit go on.

#include "control/ExitPayment.hpp"

#include "audio/Prompts.hpp"
#include "control/CustomerMessages.hpp"
#include "control/LaneState.hpp"
#include "control/Utilities.hpp"
#include "lib/logger/GoFormat.hpp"

#include <optional>

namespace virerud::control {

using lane::State;
using logger::Sprintf;

bool ExitPayment::IdentifyRateRefusal(const backend::BackendError& err, const std::string& licensePlate,
                                      const std::string& ticketId) {
    (void)ticketId;
    log_.Infof("plate number gate in: %s", licensePlate);
    // Only a refusal carries a result code; every other failure matches no row.
    const std::int64_t code = err.kind == backend::BackendErrorKind::Refused ? err.code : -1;
    using M = CustomerMessage;
    struct Row {
        std::int64_t code;
        int stored;  // 0: not stored
        std::optional<CustomerMessage> message;  // none: nothing shown
        bool goOn;
    };
    const Row rows[] = {
        {114, 0, M::PlateNotMatchingQr, false},
        {311, 311, M::PlateNotDetected, false},
        {312, 312, M::VehicleDiffers, false},
        {313, 313, M::PlateMismatch, false},
        {400, 400, M::TransactionNotFound, false},
        {411, 411, M::TransactionNotFound, false},
        {412, 412, M::TransactionNotFoundTicketUsed, false},
        {413, 0, std::nullopt, false},
        {415, 415, M::TransactionNotFoundTicketUsed, false},
        {421, 421, M::AkcInvalid, false},
        {422, 422, M::AkcInactive, false},
        {423, 423, M::AkcExpired, false},
        {424, 424, std::nullopt, true},
        {426, 426, M::OrloNotConfigured, false},
        {427, 427, M::GuestBookFirst, false},
        {611, 611, std::nullopt, true},
        {612, 612, std::nullopt, true},
        {615, 615, std::nullopt, true},
    };
    for (const Row& row : rows) {
        if (code != row.code) continue;
        if (row.stored) lane_.flag.SetCheckParkingRateErrorCode(row.stored);
        if (row.message) {
            // The not-found texts end with the plate.
            const bool plate = *row.message == M::TransactionNotFound || *row.message == M::TransactionNotFoundTicketUsed;
            (void)display_.Alert(AlertOf(*row.message, plate ? licensePlate : "", err.text));
        }
        return row.goOn;
    }
    return false;
}

lane::Co<> ExitPayment::followRateRefusal(backend::BackendError err) {
    // Only a refusal carries a result code; every other failure matches no row.
    const std::int64_t code = err.kind == backend::BackendErrorKind::Refused ? err.code : -1;
    if (code == 424) {
        hooks_.transactionSuccess();
    } else if (code == 612 || code == 615) {
        const bool eWallet = code == 615;
        hooks_.prompt(std::string(audio::prompts::SaldoTidakCukup));
        const lane::TransactionData d = lane_.flag.VisitSnapshot();
        PaymentScreen s = MakePaymentScreen(d, log_);
        if (s.qrisMissing) qris_.GenerateAside(eWallet);
        const std::string message =
            eWallet ? Sprintf("Saldo %s Anda tidak cukup\nSaldo Anda tersisa %s", d.EWalletType, formatRupiah(d.EWalletBalance))
                    : Sprintf("Saldo Anda tidak mencukupi untuk melakukan pembayaran\nSaldo Anda tersisa %s",
                              formatRupiah(d.CardBalance));
        showPayment(message, s);
        card_.Charge({});
    } else if (code == 611) {
        const lane::TransactionData d = lane_.flag.VisitSnapshot();
        PaymentScreen s = MakePaymentScreen(d, log_);
        log_.Infof("Parking price: %s", s.price);
        s.qris = "qris";
        s.qrisMessage = kQrisReady;
        showPayment("Tap Kartu atau Scan QRIS Untuk Melakukan Pembayaran", s);
        qris_.StartStatusPoll(d.TransactionId);
        if (!lane_.flag.TryClaimGateOut()) {
            log_.Info("gate out has taken by another process");
            co_return;
        }
        backend::GateOutRequest req{lane_.params.gate().GateID, d.TransactionId, "", d.CardType, d.CardNumber,
                                    d.LicensePlate, d.InDateLocal, ""};
        ExitSteps steps{.claimed = true};
        // Named first: the call's by-value arguments must not end inside the co_await (g++ 12).
    auto report = hooks_.reportExit(std::move(req), std::move(steps));
    (void)co_await std::move(report);
    }
}

}  // namespace virerud::control
