// The help button and the device indicator: the driver's call for the operator and the watch
// over the lane's devices.

#include "control/Controller.hpp"

#include "display/ApiUI.hpp"
#include "icons/Icons.hpp"

#include <thread>

namespace virerud::control {

using namespace std::chrono_literals;
using lane::State;

namespace {
constexpr const char* kCalling = "Sedang memanggil petugas. Mohon tunggu...";
constexpr const char* kCalled = "Berhasil memanggil petugas. Mohon tunggu...";
constexpr const char* kCallFailed = "Gagal memanggil Petugas";
}  // namespace

// The display's result is dropped on purpose: a failed alert must not stop the caller's flow.
void Controller::showAlert(const std::string& message, const std::string& code, const std::string& icon) {
    (void)ui->Alert(message, code, icon);
}

// Picks the help type from the lane's state, shows that the call is under way, sends it and then
// shows the outcome.
void Controller::emergencyButtonHandler() {
    if (!flag.GetEmergencyButtonState()) {
        log.Warn("Emergency button disabled, skip");
        return;
    }
    std::string ticketId, trxId;
    bool lprDetected = false;
    {
        // The fields are copied under the lock and used after its release, so the display and help
        // calls below do not hold up the transaction.
        std::scoped_lock lock(transaction);
        ticketId = transaction.TicketId;
        trxId = transaction.TransactionId;
        lprDetected = transaction.LprDetected;
    }
    const std::string gateType = gate().Type;
    const bool checking = flag.GetCheckLprState() == State::Processing;
    std::string type;
    if (gateType == "in") {
        // The conditions are joined before the ?: applies: "lpr" needs an existing transaction, no
        // detected plate and no running check.
        type = lprDetected || checking || trxId.empty() ? "help" : "lpr";
    } else if (gateType == "out") {
        // The first match wins. A running check comes before an error code, and code 313 before a
        // checked rate, so 313 with the rate checked gives "plate_not_similiar" and not
        // "payment_cash".
        if (checking) type = "help";
        else if (flag.GetCheckParkingRateErrorCode() == 313) type = "plate_not_similiar";
        else if (flag.GetParkingRateChecked()) type = "payment_cash";
        else if (!ticketId.empty() || lprDetected) type = "help";
        else type = "lpr_out";
    }

    const bool cash = type == "payment_cash";
    if (cash) {
        // For cash, both the calling text and the outcome go to the payment screen; the other
        // types use alerts.
        showParkingRateScreen(kCalling);
        flag.SetAskHelpType("payment_cash");
    } else {
        showAlert(kCalling, "", icons::ProsesMemanggilPetugas());
    }
    const bool ok = helpDesk->RaiseLogged(type);

    if (cash) {
        showParkingRateScreen(ok ? kCalled : kCallFailed);
    } else if (ok) {
        showAlert(kCalled, "", icons::BerhasilMemanggilPetugas());
    } else {
        showAlert(kCallFailed, "913", icons::GagalMemanggilPetugas());
    }
}

// Takes help and ticket before the limit switches, while the display and the monitoring record
// take the limits first and help last. All are bool, so the compiler does not catch a swap.
void Controller::indicatorHandler(bool loop1, bool loop2, bool help, bool ticket, bool limitUp, bool limitDown) {
    const bool qr = flag.GetQRScannerState();
    const bool printerOn = flag.GetPrinterState();
    // The callback may be unset; with the printer enabled, that counts as not connected.
    const bool printer = printerOn && printerConnected && printerConnected();
    const bool card = flag.GetEmoneyScannerState();

    // A printer switched off in the flags is not a lost one and passes on to the normal report,
    // shown as false. A lost one gets a fixed pattern with only the printer light off.
    if (printerOn && !printer) {
        (void)ui->Indicator(true, true, true, true, true, true, true, false, true, true);
        showAlert("Printer tidak terhubung", "714", icons::PrinterTidakTerhubung());
        log.Error("printer disconnected");
        // The process ends only when the alarm call returns true; otherwise it keeps running and a
        // later call tries again.
        if (helpDesk->RaiseDeviceAlarm("emergency_printerdisconnected")) {
            std::this_thread::sleep_for(100ms);
            env_.exit(1);
        }
        // With the printer lost, the internet check and the monitoring report are skipped.
        return;
    }
    const bool internet = checkInternetConnection();
    (void)ui->Indicator(loop1, loop2, limitUp, limitDown, internet, card, qr, printer, ticket, help);
    // Monitoring is optional; without it only the display is updated.
    if (monitoring_)
        monitoring_->ReportIndicator(
            monitoring::IndicatorState{loop1, loop2, limitUp, limitDown, internet, card, qr, printer, ticket, help});
}

}  // namespace virerud::control
