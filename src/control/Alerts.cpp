// Decides which help request the help button sends and what the driver sees meanwhile, and what
// the device indicator shows and when a lost printer ends the process.

#include "control/Alerts.hpp"

#include "control/LaneState.hpp"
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

Alerts::Alerts(logger::LoggerSync& log, LaneState& lane, HelpDesk& help, Hooks hooks)
    : log_(log), lane_(lane), help_(help), hooks_(std::move(hooks)) {}

void Alerts::HelpButton() {
    if (!lane_.flag.GetEmergencyButtonState()) {
        log_.Warn("Emergency button disabled, skip");
        return;
    }
    std::string ticketId, trxId;
    bool lprDetected = false;
    {
        std::scoped_lock lock(lane_.transaction);
        ticketId = lane_.transaction.TicketId;
        trxId = lane_.transaction.TransactionId;
        lprDetected = lane_.transaction.LprDetected;
    }
    const std::string gateType = lane_.params.gate().Type;
    const bool checking = lane_.flag.GetCheckLprState() == State::Processing;
    std::string type;
    if (gateType == "in") {
        type = lprDetected || checking || trxId.empty() ? "help" : "lpr";
    } else if (gateType == "out") {
        if (checking) type = "help";
        else if (lane_.flag.GetCheckParkingRateErrorCode() == 313) type = "plate_not_similiar";
        else if (lane_.flag.GetParkingRateChecked()) type = "payment_cash";
        else if (!ticketId.empty() || lprDetected) type = "help";
        else type = "lpr_out";
    }

    const bool cash = type == "payment_cash";
    if (cash) {
        hooks_.rateScreen(kCalling);
        lane_.flag.SetAskHelpType("payment_cash");
    } else {
        hooks_.alert(kCalling, "", icons::ProsesMemanggilPetugas());
    }
    const bool ok = help_.RaiseLogged(type);

    if (cash) {
        hooks_.rateScreen(ok ? kCalled : kCallFailed);
    } else if (ok) {
        hooks_.alert(kCalled, "", icons::BerhasilMemanggilPetugas());
    } else {
        hooks_.alert(kCallFailed, "913", icons::GagalMemanggilPetugas());
    }
}

void Alerts::Indicator(bool loop1, bool loop2, bool help, bool ticket, bool limitUp, bool limitDown) {
    const bool qr = lane_.flag.GetQRScannerState();
    const bool printerOn = lane_.flag.GetPrinterState();
    const bool printer = printerOn && hooks_.printerConnected && hooks_.printerConnected();
    const bool card = lane_.flag.GetEmoneyScannerState();

    if (printerOn && !printer) {
        hooks_.showIndicator(lane::AllLightsExcept(&lane::IndicatorLights::printer));
        hooks_.alert("Printer tidak terhubung", "714", icons::PrinterTidakTerhubung());
        log_.Error("printer disconnected");
        if (help_.RaiseDeviceAlarm("emergency_printerdisconnected")) {
            std::this_thread::sleep_for(100ms);
            hooks_.endProcess(1);
        }
        return;
    }
    const bool internet = hooks_.internetUp();
    const lane::IndicatorLights state{loop1, loop2, limitUp, limitDown, internet, card, qr, printer, ticket, help};
    hooks_.showIndicator(state);
    hooks_.reportIndicator(state);
}

}  // namespace virerud::control
