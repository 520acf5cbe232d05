// Decides which help request the help button sends and what the driver sees meanwhile, and what
// the device indicator shows and when a lost printer ends the process.

#include "control/Alerts.hpp"

#include "control/CustomerMessages.hpp"
#include "control/LaneState.hpp"

namespace virerud::control {

using lane::State;
using M = CustomerMessage;

Alerts::Alerts(logger::LoggerSync& log, LaneState& lane, HelpDesk& help, Hooks hooks)
    : log_(log), lane_(lane), help_(help), hooks_(std::move(hooks)) {}

void Alerts::tell(CustomerMessage message, std::string_view after, std::string_view code) {
    const AlertScreen s = AlertOf(message, after, code);
    hooks_.alert(s.message, s.customCode, s.iconUrl);
    if (std::string prompt = PromptOf(message); !prompt.empty()) hooks_.prompt(prompt);
}

void Alerts::HelpButton() {
    if (!lane_.flag.GetEmergencyButtonState()) {
        log_.Warn("Emergency button disabled, skip");
        return;
    }
    // What the press asks for follows from the visit and its progress, read in one step.
    struct Press {
        std::string ticketId, trxId;
        bool lprDetected = false, checking = false, rateChecked = false;
        int rateErrorCode = 0;
    };
    const Press p = lane_.flag.with([](const lane::LaneData& d) {
        const lane::TransactionData& visit = d.visit.gate;
        return Press{visit.TicketId,
                     visit.TransactionId,
                     visit.LprDetected,
                     d.progress.checkLprState == State::Processing,
                     d.progress.rateChecked,
                     d.progress.checkParkingRateErrorCode};
    });
    const backend::LaneKind kind = lane_.params.gate().Kind();
    std::string type;
    if (kind == backend::LaneKind::Entry) {
        type = p.lprDetected || p.checking || p.trxId.empty() ? "help" : "lpr";
    } else if (kind == backend::LaneKind::Exit) {
        if (p.checking) type = "help";
        else if (p.rateErrorCode == 313) type = "plate_not_similiar";
        else if (p.rateChecked) type = "payment_cash";
        else if (!p.ticketId.empty() || p.lprDetected) type = "help";
        else type = "lpr_out";
    }

    const bool cash = type == "payment_cash";
    if (cash) {
        hooks_.rateScreen(TextOf(M::CallingOperator));
        lane_.flag.SetAskHelpType("payment_cash");
    } else {
        tell(M::CallingOperator);
    }
    const bool ok = help_.RaiseLogged(type);

    if (cash) {
        hooks_.rateScreen(TextOf(ok ? M::OperatorCalled : M::OperatorCallFailed));
    } else {
        tell(ok ? M::OperatorCalled : M::OperatorCallFailed);
    }
}

void Alerts::Indicator(bool loop1, bool loop2, bool help, bool ticket, bool limitUp, bool limitDown) {
    const bool qr = lane_.flag.GetQRScannerState();
    const bool printerOn = lane_.flag.GetPrinterState();
    const bool printer = printerOn && hooks_.printerConnected && hooks_.printerConnected();
    const bool card = lane_.flag.GetEmoneyScannerState();

    if (printerOn && !printer) {
        hooks_.showIndicator(lane::AllLightsExcept(&lane::IndicatorLights::printer));
        tell(M::PrinterDisconnected);
        log_.Error("printer disconnected");
        if (help_.RaiseDeviceAlarm("emergency_printerdisconnected")) hooks_.endProcess(1);
        return;
    }
    const bool internet = hooks_.internetUp();
    const lane::IndicatorLights state{loop1, loop2, limitUp, limitDown, internet, card, qr, printer, ticket, help};
    hooks_.showIndicator(state);
    hooks_.reportIndicator(state);
}

}  // namespace virerud::control
