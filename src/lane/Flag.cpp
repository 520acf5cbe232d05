/*
 * Converts gate positions and lock words to and from text, and holds the flag operations that test
 * or change several things under one hold of mu_. A claim moves a step to Processing, the setters
 * move it on, and Reset brings it back to Ready while raising the count that late answers are
 * checked against.
 */
#include "lane/Flag.hpp"

namespace virerud::lane {

std::string_view GatePositionText(GatePosition position) {
    switch (position) {
    case GatePosition::Opening: return "opening";
    case GatePosition::Opened: return "opened";
    case GatePosition::Closing: return "closing";
    case GatePosition::Closed: return "closed";
    }
    return "";
}

// The match is exact: "Lock" or an empty text gives Invalid.
GateLock GateLockFromText(std::string_view text) {
    if (text == "lock") return GateLock::Locked;
    if (text == "unlock") return GateLock::Unlocked;
    return GateLock::Invalid;
}

void Flag::InitHardwareState() {
    std::lock_guard lock(mu_);
    // Replaces the whole struct, so switches set earlier are lost.
    hardware_ = HardwareState{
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

void Flag::Reset() {
    std::lock_guard lock(mu_);
    rateChecked_ = false;
    transactionSuccess_ = false;
    printed_ = false;
    lprChecked_ = false;
    checkParkingRateErrorCode_ = 0;
    // A state missing from this list would carry over to the next vehicle.
    for (State* s : {&checkLprState_, &checkParkingRateState_, &gateInState_, &gateOutState_, &askHelpState_,
                     &loop1FallState_, &loop1RiseState_, &loop2FallState_, &loop2RiseState_})
        *s = State::Ready;
    askHelpType_.clear();
    ++visit_;
}

// An answer claimed at visit 7 is dropped once Reset has made the count 8; comparing and writing
// under one lock keeps a Reset from slipping in between.
void Flag::SetCheckLprStateOfVisit(std::uint64_t visit, State v) {
    std::lock_guard lock(mu_);
    if (visit_ == visit) checkLprState_ = v;
}

std::uint64_t Flag::Visit() const {
    std::lock_guard lock(mu_);
    return visit_;
}

bool Flag::TryClaimPrint() {
    std::lock_guard lock(mu_);
    if (printed_) return false;
    printed_ = true;
    return true;
}

RateClaim Flag::TryClaimRateQuery() {
    std::lock_guard lock(mu_);
    // A scanned ticket's query in progress counts as checked too.
    if (rateChecked_ || checkParkingRateState_ == State::Processing) return RateClaim::AlreadyChecked;
    rateChecked_ = true;
    checkParkingRateState_ = State::Processing;
    return RateClaim::Query;
}

// The caller passes the field unlocked, but it is read only once mu_ is held.
bool Flag::ClaimUnlessProcessing(State& field) {
    std::lock_guard lock(mu_);
    if (field == State::Processing) return false;
    field = State::Processing;
    return true;
}

bool Flag::ClaimIfReady(State& field) {
    std::lock_guard lock(mu_);
    if (field != State::Ready) return false;
    field = State::Processing;
    return true;
}

}  // namespace virerud::lane
