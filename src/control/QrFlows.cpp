// The QR scanner: its start, its codes handed to the entry or the exit by the gate's type, and
// the alarm of a scanner that went away.

#include "control/Controller.hpp"
#include "common/ThreadName.hpp"

#include "display/ApiUI.hpp"
#include "global/Global.hpp"
#include "control/PaymentScreen.hpp"
#include "control/VisitAnswers.hpp"
#include "control/TicketUrl.hpp"
#include "control/CustomerMessages.hpp"
#include "lib/logger/GoFormat.hpp"
#include "payment/STI.hpp"
#include "qr/Scanner.hpp"

#include <thread>

namespace virerud::control {

using lane::State;
using logger::Sprintf;

void Controller::startQrScanner() {
    const backend::Pinout p = params.pinout();
    const qr::UsbScannerIds ids{static_cast<std::uint16_t>(p.QRVID), static_cast<std::uint16_t>(p.QRPID),
                                static_cast<int>(p.QREndpoint)};
    qrScanner_ = std::make_unique<qr::Scanner>(
        devices_.QrScanner(ids),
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
    const backend::LaneKind kind = gate().Kind();
    if (kind == backend::LaneKind::Entry) {
        if (!core_.Spawn(entry_->QrEntry(text))) log.Error("lane loop queue full, scanned code dropped");
    } else if (kind == backend::LaneKind::Exit) {
        if (!core_.Spawn(exitPayment_->ScannedCode(text))) log.Error("lane loop queue full, scanned code dropped");
    }
}

void Controller::qrScannerLost(const qr::ScannerError&) {
    (void)ui->Indicator({});
    const AlertScreen lost = AlertOf(CustomerMessage::QrScannerDisconnected);
    showAlert(lost.message, lost.customCode, lost.iconUrl);
    log.Error("qr disconnected");
    if (!helpDesk->RaiseDeviceAlarm("emergency_qrscannerdisconnected")) return;  // the scanner tries again later
    env_.exit(1);
}

}  // namespace virerud::control
