// Decides which help request the help button sends and what the driver sees meanwhile, and what
// the device indicator shows and when a lost device ends the process.

#include "control/Alerts.hpp"

#include "control/LaneState.hpp"

#include <utility>

namespace virerud::control {

using lane::State;
using M = CustomerMessage;

Alerts::Alerts(logger::LoggerSync& log, LaneState& lane, HelpDesk& help, LaneDisplay& display, lane::Core& core,
               Hooks hooks)
    : log_(log), lane_(lane), help_(help), display_(display), core_(core), hooks_(std::move(hooks)) {}

// A message without a prompt file is shown silently.
void Alerts::tell(CustomerMessage message, std::string_view after, std::string_view code) {
    (void)display_.Alert(AlertOf(message, after, code));
    if (std::string prompt = PromptOf(message); !prompt.empty()) hooks_.prompt(prompt);
}

// Picks the request type from the gate kind and the visit's progress, shows the calling text
// before the wait, then replaces it with the outcome if the same visit is still in the lane.
lane::Co<> Alerts::HelpButton() {
    if (!lane_.flag.GetEmergencyButtonState()) {
        log_.Warn("Emergency button disabled, skip");
        co_return;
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
        // A transaction id with no detected plate and no running check gives "lpr"; with an empty
        // id the same state gives "help".
        type = p.lprDetected || p.checking || p.trxId.empty() ? "help" : "lpr";
    } else if (kind == backend::LaneKind::Exit) {
        // The order decides: a running check wins over everything, and code 313 wins over a
        // checked rate, so 313 with rateChecked true still sends "plate_not_similiar".
        if (p.checking) type = "help";
        else if (p.rateErrorCode == 313) type = "plate_not_similiar";
        else if (p.rateChecked) type = "payment_cash";
        else if (!p.ticketId.empty() || p.lprDetected) type = "help";
        else type = "lpr_out";
    }

    const bool cash = type == "payment_cash";
    // Taken before the wait, because a reset during it can only be noticed by comparing the count
    // afterwards.
    const std::uint64_t visit = lane_.flag.Visit();
    if (cash) {
        hooks_.rateScreen(TextOf(M::CallingOperator));
        lane_.flag.SetAskHelpType("payment_cash");
    } else {
        tell(M::CallingOperator);
    }
    const bool ok = co_await help_.AskLogged(type);
    // The vehicle that called has gone: its answer would overwrite the next one's screen.
    if (lane_.flag.Visit() != visit) {
        log_.Warn("help request answer dropped: the lane was reset meanwhile");
        co_return;
    }

    if (cash) {
        hooks_.rateScreen(TextOf(ok ? M::OperatorCalled : M::OperatorCallFailed));
    } else {
        tell(ok ? M::OperatorCalled : M::OperatorCallFailed);
    }
}

// Keeps only the newest levels: three changes during one running report lead to one more report,
// with the third change's levels.
void Alerts::Indicator(bool loop1, bool loop2, bool help, bool ticket, bool limitUp, bool limitDown) {
    nextIndicator_ = Inputs{loop1, loop2, help, ticket, limitUp, limitDown};
    if (indicatorRunning_) return;
    indicatorRunning_ = true;
    // The flag is already up here, so a flow that ends early can clear it itself; a refused spawn
    // lowers it so the next change tries again.
    if (!core_.Spawn(indicatorReports())) indicatorRunning_ = false;
}

lane::Co<> Alerts::indicatorReports() {
    while (nextIndicator_) {
        // Emptied before the wait, so levels arriving during the report refill it and the loop
        // runs again.
        const Inputs in = *std::exchange(nextIndicator_, std::nullopt);
        co_await indicatorReport(in);
    }
    // Nothing suspends between the last test and this line, so no change on the loop can fall
    // between them.
    indicatorRunning_ = false;
}

lane::Co<> Alerts::indicatorReport(Inputs in) {
    const bool qr = lane_.flag.GetQRScannerState();
    const bool printerOn = lane_.flag.GetPrinterState();
    const bool card = lane_.flag.GetEmoneyScannerState();
    bool printer = false;
    if (printerOn) {
        // The outer optional tells whether the job ran, the inner bool whether the printer
        // answers; a missing hook counts as disconnected.
        const auto connected = co_await core_.Io([this] { return hooks_.printerConnected && hooks_.printerConnected(); });
        if (!connected) {
            log_.Error("lane I/O queue full, indicator not reported");
            co_return;
        }
        printer = *connected;
    }

    // A printer that is switched off in the lane's flags stays dark on the indicator but raises no
    // alarm.
    if (printerOn && !printer) {
        const AlertScreen lost = AlertOf(M::PrinterDisconnected);
        co_await core_.Io([this, &lost] {
            hooks_.showIndicator(lane::AllLightsExcept(&lane::IndicatorLights::printer));
            hooks_.alertNow(lost);
        });
        log_.Error("printer disconnected");
        const std::string alarm = "emergency_printerdisconnected";
        // The process ends only if the alarm call returns true; otherwise it keeps running and a
        // later report checks the printer again.
        if (co_await help_.AskDeviceAlarm(alarm)) co_await core_.Io([this] { hooks_.endProcess(1); });
        co_return;
    }
    const auto internet = co_await core_.Io([this] { return hooks_.internetUp(); });
    if (!internet) {
        log_.Error("lane I/O queue full, indicator not reported");
        co_return;
    }
    // Filled by position, and the order differs from Inputs: the limits precede the network, and
    // ticket comes before help.
    const lane::IndicatorLights state{in.loop1, in.loop2, in.limitUp, in.limitDown, *internet, card, qr, printer, in.ticket, in.help};
    co_await core_.Io([this, &state] {
        hooks_.showIndicator(state);
        hooks_.reportIndicator(state);
    });
}

lane::Co<> Alerts::CardReaderLost(Error error) {
    co_await core_.Io([this] { hooks_.showIndicator(lane::AllLightsExcept(&lane::IndicatorLights::paymentReader)); });
    log_.Errorf("Payment read serial error: %v", error);
    const std::string alarm = "emergency_emoneyscannerdisconnected";
    // Without a successful alarm call the process stays up and the alert below is not shown.
    if (!co_await help_.AskDeviceAlarm(alarm)) co_return;
    co_await core_.Io([this] {
        hooks_.alertNow(AlertOf(M::CardReaderLineBroken));
        hooks_.endProcess(1);
    });
}

}  // namespace virerud::control
