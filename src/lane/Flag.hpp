#pragma once
// The lane's progress flags and feature switches, shared by every flow of the gate. One mutex
// guards all fields; each accessor holds it for its single read or write only. A flow that must
// run once per visit claims its step with one of the TryClaim operations, which test and claim
// in one step so that two flows starting together cannot both pass.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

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

class Flag {
public:
    Flag() = default;
    Flag(const Flag&) = delete;
    Flag& operator=(const Flag&) = delete;

    // The embedded mutex; the accessors take it themselves, so flows never need these.
    void lock() { mu_.lock(); }
    void unlock() { mu_.unlock(); }
    bool try_lock() { return mu_.try_lock(); }

    bool GetParkingRateChecked() const { return Read(rateChecked_); }
    void SetParkingRateChecked(bool v) { Write(rateChecked_, v); }
    bool GetTransactionStatus() const { return Read(transactionSuccess_); }
    void SetTransactionStatus(bool v) { Write(transactionSuccess_, v); }
    bool GetPrintedStatus() const { return Read(printed_); }
    void SetPrintedStatus(bool v) { Write(printed_, v); }
    // Milliseconds since 1970-01-01 UTC of the last positive card-service report.
    std::int64_t GetNFCLastUpdate() const { return Read(nfcLastUpdate_); }
    void SetNFCLastUpdate(std::int64_t v) { Write(nfcLastUpdate_, v); }
    // The lock state's text as the gate parameters gave it, and what it means.
    std::string GetGateLockState() const { return Read(gateLockState_); }
    GateLock GetGateLock() const { return GateLockFromText(GetGateLockState()); }
    void SetGateLockState(std::string v) { Write(gateLockState_, std::move(v)); }
    bool GetLPRCheckedStatus() const { return Read(lprChecked_); }
    void SetLPRCheckedStatus(bool v) { Write(lprChecked_, v); }
    GatePosition GetGatePosition() const { return Read(gatePosition_); }
    void SetGatePosition(GatePosition v) { Write(gatePosition_, v); }
    int GetCheckParkingRateErrorCode() const { return Read(checkParkingRateErrorCode_); }
    void SetCheckParkingRateErrorCode(int v) { Write(checkParkingRateErrorCode_, v); }

    State GetCheckLprState() const { return Read(checkLprState_); }
    void SetCheckLprState(State v) { Write(checkLprState_, v); }
    // The same, only while the lane is still at that visit (see Visit()).
    void SetCheckLprStateOfVisit(std::uint64_t visit, State v);
    State GetCheckParkingRateState() const { return Read(checkParkingRateState_); }
    void SetCheckParkingRateState(State v) { Write(checkParkingRateState_, v); }
    State GetGateInState() const { return Read(gateInState_); }
    void SetGateInState(State v) { Write(gateInState_, v); }
    State GetGateOutState() const { return Read(gateOutState_); }
    void SetGateOutState(State v) { Write(gateOutState_, v); }
    State GetLoop1FallState() const { return Read(loop1FallState_); }
    void SetLoop1FallState(State v) { Write(loop1FallState_, v); }
    State GetLoop1RiseState() const { return Read(loop1RiseState_); }
    void SetLoop1RiseState(State v) { Write(loop1RiseState_, v); }
    State GetLoop2FallState() const { return Read(loop2FallState_); }
    void SetLoop2FallState(State v) { Write(loop2FallState_, v); }
    State GetLoop2RiseState() const { return Read(loop2RiseState_); }
    void SetLoop2RiseState(State v) { Write(loop2RiseState_, v); }

    // "payment_cash" while a driver's request to pay cash waits for the operator.
    std::string GetAskHelpType() const { return Read(askHelpType_); }
    void SetAskHelpType(std::string v) { Write(askHelpType_, std::move(v)); }

    bool GetNFCScannerState() const { return Read(hardware_.NFCScannerState); }
    void SetNFCScannerState(bool v) { Write(hardware_.NFCScannerState, v); }
    bool GetQRScannerState() const { return Read(hardware_.QRScannerState); }
    void SetQRScannerState(bool v) { Write(hardware_.QRScannerState, v); }
    bool GetEmoneyScannerState() const { return Read(hardware_.EmoneyScannerState); }
    void SetEmoneyScannerState(bool v) { Write(hardware_.EmoneyScannerState, v); }
    bool GetPrinterState() const { return Read(hardware_.PrinterState); }
    void SetPrinterState(bool v) { Write(hardware_.PrinterState, v); }
    bool GetEmergencyButtonState() const { return Read(hardware_.EmergencyButtonState); }
    void SetEmergencyButtonState(bool v) { Write(hardware_.EmergencyButtonState, v); }
    bool GetTicketButtonState() const { return Read(hardware_.TicketButtonState); }
    void SetTicketButtonState(bool v) { Write(hardware_.TicketButtonState, v); }
    bool GetIntercomState() const { return Read(hardware_.IntercomState); }
    void SetIntercomState(bool v) { Write(hardware_.IntercomState, v); }
    bool GetMonitorState() const { return Read(hardware_.MonitorState); }
    void SetMonitorState(bool v) { Write(hardware_.MonitorState, v); }
    bool GetSpeakerState() const { return Read(hardware_.SpeakerState); }
    void SetSpeakerState(bool v) { Write(hardware_.SpeakerState, v); }

    // Every feature on except the intercom; the feature package then switches what it lists.
    void InitHardwareState();

    // Clears the visit's progress for the next vehicle. The lock state, the barrier position, the
    // last card-service report and the features stay.
    void Reset();
    // Counts the resets: a step that waited on the back end compares it with the count at its
    // claim, so that an answer for a visit reset meanwhile is not applied to the next one.
    std::uint64_t Visit() const;

    // Claims of the loop handlers: refused only while the handler runs (Processing); a handler
    // that has finished (Done) may run again.
    bool TryClaimLoop1Fall() { return ClaimUnlessProcessing(loop1FallState_); }
    bool TryClaimLoop1Rise() { return ClaimUnlessProcessing(loop1RiseState_); }
    bool TryClaimLoop2Fall() { return ClaimUnlessProcessing(loop2FallState_); }
    bool TryClaimLoop2Rise() { return ClaimUnlessProcessing(loop2RiseState_); }

    // Claims of once-per-visit steps: refused unless Ready, so Done blocks them until Reset.
    bool TryClaimCheckLpr() { return ClaimIfReady(checkLprState_); }
    bool TryClaimCheckParkingRate() { return ClaimIfReady(checkParkingRateState_); }
    bool TryClaimGateIn() { return ClaimIfReady(gateInState_); }
    bool TryClaimGateOut() { return ClaimIfReady(gateOutState_); }

    // The receipt or ticket of the visit: true for the one caller that may print it; printed is
    // then set, so a second press in the meantime is refused.
    bool TryClaimPrint();
    // The rate query of a card read at the exit, tested and claimed in one step.
    RateClaim TryClaimRateQuery();

private:
    template <class T>
    T Read(const T& field) const {
        std::lock_guard lock(mu_);
        return field;
    }
    template <class T, class V>
    void Write(T& field, V&& value) {
        std::lock_guard lock(mu_);
        field = std::forward<V>(value);
    }
    bool ClaimUnlessProcessing(State& field);
    bool ClaimIfReady(State& field);

    mutable std::mutex mu_;
    bool rateChecked_ = false;
    bool transactionSuccess_ = false;
    bool printed_ = false;
    std::int64_t nfcLastUpdate_ = 0;
    std::string gateLockState_;
    bool lprChecked_ = false;
    GatePosition gatePosition_ = GatePosition::Opening;
    int checkParkingRateErrorCode_ = 0;
    std::uint64_t visit_ = 0;
    State checkLprState_ = State::Ready;
    State checkParkingRateState_ = State::Ready;
    State gateInState_ = State::Ready;
    State gateOutState_ = State::Ready;
    State askHelpState_ = State::Ready;  // no flow moves it
    State loop1FallState_ = State::Ready;
    State loop1RiseState_ = State::Ready;
    State loop2FallState_ = State::Ready;
    State loop2RiseState_ = State::Ready;
    std::string askHelpType_;
    HardwareState hardware_;
};

}  // namespace virerud::lane
