#include "lane/Flag.hpp"

namespace virerud::lane {

void Flag::InitHardwareState() {
    std::lock_guard lock(mu_);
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
    for (State* s : {&checkLprState_, &checkParkingRateState_, &gateInState_, &gateOutState_, &askHelpState_,
                     &loop1FallState_, &loop1RiseState_, &loop2FallState_, &loop2RiseState_})
        *s = State::Ready;
    askHelpType_.clear();
}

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
