// Decides which alert, prompt and plate-check progress follow a back-end refusal of the plate
// check or of the entry registration.

#include "control/Alerts.hpp"

#include "control/CustomerMessages.hpp"
#include "control/LaneState.hpp"

namespace virerud::control {

using lane::State;
using M = CustomerMessage;

void Alerts::PlateCheckRefused(const backend::BackendError& err, std::optional<std::uint64_t> visit) {
    const auto setCheckLprState = [&](State s) { lane_.flag.SetCheckLprStateOfVisit(visit, s); };
    // Only a refusal carries a result code; every other failure matches no row.
    const std::int64_t code = err.kind == backend::BackendErrorKind::Refused ? err.code : -1;
    if (code < 0) return;
    const std::string plate = lane_.flag.with([](const lane::LaneData& d) { return d.visit.gate.LicensePlate; });
    const backend::LaneKind kind = lane_.params.gate().Kind();
    const bool in = kind == backend::LaneKind::Entry, out = kind == backend::LaneKind::Exit;
    // The alert carries the refusal's own code.
    auto refused = [&](CustomerMessage message, std::string_view after = {}) { tell(message, after, err.text); };

    if (code == 111 || code == 411) {
        if (in) refused(M::PlateTapCardOrTicketButton, plate);
        else if (out) refused(M::PlateTapCardOrScanTicket, plate);
        setCheckLprState(State::Done);
    } else if (code == 112) {
        setCheckLprState(State::Done);
        if (in) refused(M::MemberTapCardOrTicketButton, plate);
        else if (out) refused(M::MembershipOvertime);
    } else if (code == 113) {
        refused(M::OtherVehicleInside, plate);
        setCheckLprState(State::Done);
    } else if (code == 114) {
        refused(M::VehicleNotFound);
        setCheckLprState(State::Ready);
    } else if (code == 115) {
        refused(M::VehicleLockedAtCheck);
        setCheckLprState(State::Done);
    } else if (code == 214) {
        setCheckLprState(State::Ready);
        refused(M::WrongGate);
    } else if (code == 311) {
        if (in) refused(M::PlateNotDetectedAtEntry);
        else if (out) refused(M::PlateNotDetectedAtExit);
        lane_.flag.GiveBackPlateCheck(visit);
    } else if (code == 312) {
        refused(M::VehicleDiffers);
        setCheckLprState(State::Done);
    } else if (code == 313) {
        refused(M::PlateMismatch);
        setCheckLprState(State::Done);
    } else if (code == 412) {
        if (in) {
            refused(M::StillInside);
            setCheckLprState(State::Ready);
        } else if (out) {
            refused(M::AlreadyLeft);
            setCheckLprState(State::Ready);
        }
    }
}

void Alerts::GateInRefused(const backend::BackendError& err) {
    // Only a refusal carries a result code; every other failure matches no row.
    const std::int64_t code = err.kind == backend::BackendErrorKind::Refused ? err.code : -1;
    const std::string plate = lane_.flag.with([](const lane::LaneData& d) { return d.visit.gate.LicensePlate; });
    auto refused = [&](CustomerMessage message, std::string_view after = {}) { tell(message, after, err.text); };
    if (code == 112) refused(M::MembershipEnded, plate);
    else if (code == 214) refused(M::WrongGate);
    else if (code == 414) refused(M::PrepaidCardUsed);
    else if (code == 418) refused(M::AreaQuotaFull);
    else if (code == 425) refused(M::CardNotRegistered);
    else if (code == 426) refused(M::OrloNotConfigured);
    else tell(M::EntryFailed);
}

}  // namespace virerud::control
