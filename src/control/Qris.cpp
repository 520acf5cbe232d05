// QRIS at the exit: fetching the QR content, the visit's payment screen, polling the payment
// status, and the amount the card session charges.

#include "control/Controller.hpp"

#include "payment/Amount.hpp"

#include "display/ApiUI.hpp"
#include "control/PaymentScreen.hpp"
#include "control/Utilities.hpp"
#include "gpio/GpioHandler.hpp"
#include "lib/logger/GoFormat.hpp"
#include "payment/STI.hpp"

namespace virerud::control {

using namespace std::chrono_literals;
using lane::State;
using logger::Sprintf;

namespace {

bool ValidForPayment(const lane::TransactionData& d) {
    return !d.TransactionId.empty() && !d.InDateLocal.empty() && !d.LicensePlate.empty() && d.LprDetected &&
           d.Price + d.Fine != 0;
}

}  // namespace

void Controller::generateQRIS(std::stop_token st, bool eWallet) {
    const backend::Gate g = gate();
    for (int attempt = 1; attempt <= 5; ++attempt) {
        if (flag.GetGateOutState() != State::Ready) {
            log.Warn("generate QRIS stopped. gate out has taken by another process");
            return;
        }
        if (!signals_.Loop1()) {
            log.Warn("generate QRIS stopped. loop 1 is not active");
            return;
        }
        std::string trxId, outDate;
        flag.withVisit([&](lane::TransactionData& visit) {
            trxId = visit.TransactionId;
            outDate = visit.OutDate;
        });
        auto content = apiClient->GenerateQRIS(trxId, g.GateID, outDate);
        if (content) {
            flag.with([&](lane::LaneData& d) {
                d.visit.gate.QRIS = *content;
                d.visit.charge.QRIS = *content;
            });
            showQrisResult(*content, kQrisReady, eWallet);
            return;
        }
        if (attempt < 5 && !SleepFor(st, 500ms)) return;
    }
    log.Error("failed generate QRIS for 5x attempts");
    showQrisResult("unavailable", "QRIS Tidak tersedia", eWallet);
}

void Controller::showQrisResult(const std::string& content, const std::string& caption, bool eWallet) {
    const lane::TransactionData d = flag.VisitSnapshot();
    PaymentScreen s = MakePaymentScreen(d, log);
    s.qris = content;
    s.qrisMessage = caption;
    if (eWallet) {
        showPayment(Sprintf("Saldo %s Anda tidak cukup\nSaldo Anda tersisa %s", d.EWalletType, formatRupiah(d.EWalletBalance)), s);
    } else {
        (void)ui->ShowQRIS(PaymentValuesOf(kCardOrQrisMessage, s));
    }
}

void Controller::showParkingRateScreen(const std::string& message) {
    const PaymentScreen s = MakePaymentScreen(flag.VisitSnapshot(), log);
    startQrisIfMissing(s);
    showPayment(message, s);
}

// Asks the back end every period whether the QRIS of the visit was paid, until it was, the
// barrier opens, the card paid, or a newer poll or a reset replaces it.
void Controller::startQrisStatusPoll(const std::string& trxId) {
    std::int64_t period = gate().VirerudDelayCheckXendit;
    if (period <= 0) period = 30;  // a ticker needs a positive period
    std::lock_guard lock(qrisPollMu_);
    if (qrisPoll_.Pending()) {
        log.Info("Stopping previous checker");
        qrisPoll_.CancelWithoutWaiting();
        log.Info("Xendit checker stopped");
    }
    qrisPoll_ = timers_.Every(std::chrono::seconds(period), [this, trxId](std::stop_token st) {
        const bool goOn = pollQrisStatus(trxId);
        // A cancelled poll is reported by whoever cancelled it.
        if (!goOn && !st.stop_requested()) log.Info("Xendit checker stopped");
        return goOn;
    });
}

// One status check; false when the poll is over.
bool Controller::pollQrisStatus(const std::string& trxId) {
    const lane::GatePosition position = flag.GetGatePosition();
    const bool paid = sti_ && sti_->GetParkingPaid();
    if (position == lane::GatePosition::Opening || position == lane::GatePosition::Opened || paid) {
        log.Infof("Stop checker, condition met: gate=%s, stiPaid=%v", lane::GatePositionText(position), paid);
        return false;
    }
    auto status = apiClient->CheckXenditStatus(trxId);
    if (status.error) {
        log.Infof("Xendit check error: %v", *status.error);
    } else if (status.value == 200) {
        log.Info("Xendit status PAID, stopping checker");
        return false;
    } else if (status.value == 404) {
        log.Info("Status PAID from Webhook, stopping checker");
        return false;
    } else {
        log.Infof("Xendit checker continue, status code: %d", status.value);
    }
    return true;
}

void Controller::stopQrisStatusPoll() {
    std::lock_guard lock(qrisPollMu_);
    if (!qrisPoll_.Pending()) return;
    qrisPoll_.CancelWithoutWaiting();
    log.Info("Xendit checker stopped");
}

Result<std::uint32_t> Controller::amountToCharge() {
    // A rate that cannot be charged as it stands is never narrowed into one that can.
    const auto charge = [this](const lane::TransactionData& d) -> Result<std::uint32_t> {
        auto amount = payment::ChargeAmount(d.Price, d.Fine);
        if (!amount) {
            log.Errorf("refusing to charge rate %d plus fine %d: %s", d.Price, d.Fine,
                       payment::AmountErrorText(amount.error()));
            return Fail("invalid amount");
        }
        return *amount;
    };
    struct Records {
        lane::TransactionData temp, current;
    };
    const Records records =
        flag.with([](const lane::LaneData& d) { return Records{d.visit.charge, d.visit.gate}; });
    const lane::TransactionData& temp = records.temp;
    const lane::TransactionData& current = records.current;
    if (!signals_.Loop1()) return Fail("loop 1 no vehicle");
    if (chargedAtStart(temp.TransactionId) || chargedAtStart(current.TransactionId)) {
        log.Error("transaction already charged before the restart: not charged again");
        return Fail("transaction already charged");
    }
    if (!ValidForPayment(current)) {
        if (!ValidForPayment(temp)) {
            log.Info("both transaction not valid");
            return Fail("temporary session is invalid");
        }
        log.Info("there's no temporary session update. new transaction is invalid");
        return charge(temp);
    }
    if (lane::SameVisit(temp, current)) return charge(temp);
    log.Info("update temporary data");
    // The charge is for exactly the visit checked above, whatever has changed since.
    return charge(flag.with([&](lane::LaneData& d) {
        lane::CopyVisit(d.visit.charge, current);
        return d.visit.charge;
    }));
}

}  // namespace virerud::control
