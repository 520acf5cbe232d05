// Codes read by the QR scanner: an entry registered with the scanned code, an exit identified by
// the printed ticket, the attendant's cash code once the rate is known, and the alarm of a
// scanner that went away.

#include "control/Controller.hpp"
#include "common/ThreadName.hpp"

#include "display/ApiUI.hpp"
#include "global/Global.hpp"
#include "control/PaymentScreen.hpp"
#include "control/VisitAnswers.hpp"
#include "control/TicketUrl.hpp"
#include "icons/Icons.hpp"
#include "lib/logger/GoFormat.hpp"
#include "payment/STI.hpp"
#include "qr/OpenScanner.hpp"
#include "qr/Scanner.hpp"

#include <thread>

namespace virerud::control {

using lane::State;
using logger::Sprintf;

namespace {

constexpr std::string_view kCashPrefix = "QRCASH";

bool IsCashCode(const std::string& text) { return text.size() > 5 && text.starts_with(kCashPrefix); }

}  // namespace

void Controller::startQrScanner() {
    const backend::Pinout p = params.pinout();
    const qr::UsbScannerIds ids{static_cast<std::uint16_t>(p.QRVID), static_cast<std::uint16_t>(p.QRPID),
                                static_cast<int>(p.QREndpoint)};
    auto opener = qr::ScannerOpenerFor(env_.board.qr, ids);
    if (!opener) {
        // A board naming no scanner we know has none that could be opened.
        opener = qr::ScannerOpener([text = opener.error().text]() -> qr::ScannerResult<std::unique_ptr<qr::ScannerDevice>> {
            return std::unexpected(qr::ScannerError{qr::ScannerError::Kind::Open, text});
        });
    }
    qrScanner_ = std::make_unique<qr::Scanner>(
        std::move(*opener),
        qr::ScannerEvents{[this](const std::string& code) { qrHandler(code); },
                          [this](const qr::ScannerError& error) { qrScannerLost(error); }},
        qr::ScannerLogFiles{global::GlobalLogPath(), global::GlobalGateID()});
    qrReader_ = std::jthread([this](std::stop_token st) {
        NameThisThread("qr-reader");
        qrScanner_->Run(st);
    });
}

void Controller::qrHandler(const std::string& text) {
    if (!flag.GetQRScannerState()) {
        log.Warn("QR scanner is disabled");
        return;
    }
    if (flag.GetTransactionStatus()) {
        log.Error("QR not executed. transaction already exist");
        return;
    }
    const std::string type = gate().Type;
    if (type == "in") entry_->QrEntry(text);
    else if (type == "out") qrHandlerOut(text);
}

void Controller::qrScannerLost(const qr::ScannerError&) {
    (void)ui->Indicator({});
    showAlert("Pemindai QR tidak terhubung\nSilahkan hubungi petugas", "715", icons::ScannerTidakTerhubung());
    log.Error("qr disconnected");
    if (!helpDesk->RaiseDeviceAlarm("emergency_qrscannerdisconnected")) return;  // the scanner tries again later
    env_.exit(1);
}

void Controller::qrHandlerOut(const std::string& text) {
    const std::string ticketId = TrimTicketIDFromURL(text);
    if (!signals_.Loop1()) {
        log.Error("QR detected, but no vehicle detected");
        return;
    }
    if (flag.GetParkingRateChecked()) {
        log.Error("QR detected, parking rate has checked");
        if (!IsCashCode(text)) return;
        // A rate check still waiting for its answer has no amount the cash could have paid.
        if (flag.GetCheckParkingRateState() != State::Done) {
            log.Error("QRCASH refused: parking rate is not known yet");
            return;
        }
        log.Warn("QRCASH detected. cash payment method is used");
        qrHandlerOutCash(text);
        return;
    }
    if (!flag.TryClaimCheckParkingRate()) {
        log.Error("QR detected, check parking rate has been taken by another process");
        return;
    }
    std::string date, lprData, plate;
    bool detected = false;
    flag.withVisit([&](lane::TransactionData& visit) {
        date = visit.InDateLocal;
        lprData = visit.LprData;
        plate = visit.LicensePlate;
        detected = visit.LprDetected;
    });
    if (!detected) {
        log.Error("ticket detected, but LPR not detected");
        flag.SetCheckParkingRateState(State::Ready);
        return;
    }
    const backend::Gate g = gate();
    // Built in place: a copy's destructor would close the wait before the call even starts.
    const AnswerWaitGuard wait{answerWaits_.Start()};
    flag.SetParkingRateChecked(true);
    (void)ui->Wait(Sprintf("Memproses biaya parkir\nNOPOL: %s\nID: %s", plate, ticketId), "");

    auto answer = apiClient->CheckParkingRates(backend::ParkingRateRequest{g.GateID, ticketId, 0, plate, lprData, date});
    if (wait.wait->Close(answer.error && answer.error->Unanswered())) answerWaits_.ShowAlert();
    const backend::ParkingRate& r = answer.value;
    log.Info("QR sent");
    log.Info("transaction id from check parking rate: " + r.trxId);
    if (!r.trxId.empty()) flag.withVisit([&](lane::TransactionData& visit) { visit.TransactionId = r.trxId; });
    if (answer.error && !checkParkingRateErrorIdentification(*answer.error, r.lp, text)) {
        log.Error("check parking rate failed");
        flag.SetParkingRateChecked(false);
        flag.SetCheckParkingRateState(State::Ready);
        return;
    }
    flag.SetCheckParkingRateState(State::Done);
    lane::TransactionData snapshot;
    flag.withVisit([&](lane::TransactionData& visit) {
        StoreRateAnswer(visit, r);
        visit.TicketId = text;
        // An answer without a plate keeps the one the plate check read.
        if (!r.lp.empty()) visit.LicensePlate = r.lp;
        snapshot = visit;
    });
    presentRateAnswer(answer.error, r, snapshot);
}

void Controller::qrHandlerOutCash(const std::string& text) {
    std::string trxId, date, plate;
    flag.withVisit([&](lane::TransactionData& visit) {
        trxId = visit.TransactionId;
        date = visit.InDateLocal;
        plate = visit.LicensePlate;
    });
    if (!flag.TryClaimGateOut()) {
        log.Error("gate out has taken by another process");
        return;
    }
    auto answer = apiClient->GateOut(backend::GateOutRequest{gate().GateID, trxId, "", "", "", plate, date, text});
    if (answer.error) {
        log.Error("QRCASH gate out failed: " + answer.error->text);
        flag.SetGateOutState(State::Ready);
        return;
    }
    flag.withVisit([&](lane::TransactionData& visit) {
        if (!answer.value.empty()) visit.TransactionId = answer.value;
        visit.PaymentMethod = "Cash";
    });
    completion_->TransactionSuccess();
    flag.SetGateOutState(State::Done);
}

}  // namespace virerud::control
