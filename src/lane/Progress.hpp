#pragma once
// The typed parts of the lane's progress: how far each step of the visit is, where the barrier
// stands, whether it is locked open, and which features the lane has.

#include <cstdint>
#include <string>
#include <string_view>

namespace virerud::lane {

// Progress of one step of the current visit.
enum class State : int {
    Ready = 0,       // not started since the last reset
    Processing = 1,  // running now
    Done = 2,        // finished; for some steps this still blocks a new start until the reset
};

// Where the barrier is, as the local API reports it ("opening", "opened", "closing", "closed").
enum class GatePosition { Opening, Opened, Closing, Closed };
std::string_view GatePositionText(GatePosition position);

// The gate parameter "gate_lock_state": "lock" keeps the barrier open, "unlock" lets it close
// behind each vehicle; any other text is kept as given and treated as invalid.
enum class GateLock { Unlocked, Locked, Invalid };
GateLock GateLockFromText(std::string_view text);

// The lock state with the text it came from: the local API and the log show the text.
struct GateLockSetting {
    std::string text;
    GateLock lock = GateLock::Invalid;

    static GateLockSetting FromText(std::string text) {
        const GateLock lock = GateLockFromText(text);
        return {std::move(text), lock};
    }
};

// What a card read at the exit may do about the parking rate.
enum class RateClaim {
    Query,           // the rate query is this caller's: rateChecked is now set, the query Processing
    AlreadyChecked,  // the visit's rate is known (or being asked for) already
};

// The lane's features, set at start from the site's feature package.
struct HardwareState {
    bool NFCScannerState = false;
    bool QRScannerState = false;
    bool EmoneyScannerState = false;
    bool PrinterState = false;
    bool EmergencyButtonState = false;
    bool TicketButtonState = false;
    bool IntercomState = false;
    bool MonitorState = false;
    bool SpeakerState = false;

    bool operator==(const HardwareState&) const = default;
};

// Every feature on except the intercom; the feature package then switches what it lists.
HardwareState DefaultHardwareState();

// The progress of one visit; a reset brings back exactly this zero value.
struct Progress {
    bool rateChecked = false;
    bool transactionSuccess = false;
    bool printed = false;
    bool lprChecked = false;
    int checkParkingRateErrorCode = 0;
    State checkLprState = State::Ready;
    State checkParkingRateState = State::Ready;
    State gateInState = State::Ready;
    State gateOutState = State::Ready;
    State askHelpState = State::Ready;  // no flow moves it
    State loop1FallState = State::Ready;
    State loop1RiseState = State::Ready;
    State loop2FallState = State::Ready;
    State loop2RiseState = State::Ready;
    std::string askHelpType;  // "payment_cash" while a driver's request to pay cash waits

    bool operator==(const Progress&) const = default;
};

// Claims of the loop handlers: refused only while the handler runs; one that has finished (Done)
// may run again.
bool ClaimUnlessProcessing(State& step);
// Claims of once-per-visit steps: refused unless Ready, so Done blocks them until the reset.
bool ClaimIfReady(State& step);
// The rate query of a card read at the exit: claimed unless the visit's rate is known or being
// asked for; the claim sets rateChecked and the query Processing.
RateClaim ClaimRateQuery(Progress& progress);

}  // namespace virerud::lane
