/*
 * Names gate positions, parses lock texts and guards the start of visit steps. A claim tests a
 * state and moves it to Processing in one call, but takes no lock, so callers on several threads
 * must serialise it themselves.
 */
#include "lane/Progress.hpp"

namespace virerud::lane {

std::string_view GatePositionText(GatePosition position) {
    switch (position) {
    case GatePosition::Opening: return "opening";
    case GatePosition::Opened: return "opened";
    case GatePosition::Closing: return "closing";
    case GatePosition::Closed: return "closed";
    }
    // Reached only by a value outside the four enumerators, such as a cast integer.
    return "";
}

GateLock GateLockFromText(std::string_view text) {
    if (text == "lock") return GateLock::Locked;
    if (text == "unlock") return GateLock::Unlocked;
    // Matching is exact, so "Lock" or an empty text ends here.
    return GateLock::Invalid;
}

HardwareState DefaultHardwareState() {
    return HardwareState{
        .NFCScannerState = true,
        .QRScannerState = true,
        .EmoneyScannerState = true,
        .PrinterState = true,
        .EmergencyButtonState = true,
        .TicketButtonState = true,
        .IntercomState = false,
        .MonitorState = true,
        .SpeakerState = true,
    };
}

bool ClaimUnlessProcessing(State& step) {
    if (step == State::Processing) return false;
    step = State::Processing;
    return true;
}

bool ClaimIfReady(State& step) {
    if (step != State::Ready) return false;
    step = State::Processing;
    return true;
}

RateClaim ClaimRateQuery(Progress& p) {
    // A scanned ticket's query in progress counts as checked too.
    if (p.rateChecked || p.checkParkingRateState == State::Processing) return RateClaim::AlreadyChecked;
    // Set at the claim, not at the answer: a second card read meanwhile gets AlreadyChecked.
    p.rateChecked = true;
    p.checkParkingRateState = State::Processing;
    return RateClaim::Query;
}

}  // namespace virerud::lane
