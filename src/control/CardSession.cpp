/*
 * Turns the exit flows' steps into flags and states set on the card session, dropping steering
 * calls when it is absent or not driven.
 */
#include "control/CardSession.hpp"

#include "payment/STI.hpp"

namespace virerud::control {

using payment::CardSessionState;

payment::STI* StiCardSession::steered() const {
    // An empty driven_ counts as yes.
    if (!sti_ || (driven_ && !driven_())) return nullptr;
    return sti_.get();
}

// Bypasses steered(), so the session hears of the visit even while not driven.
void StiCardSession::VisitStarted() {
    if (sti_) sti_->VisitStarted();
}

void StiCardSession::ReadAgain() {
    if (auto* sti = steered()) sti->SetChecked(false);
}

void StiCardSession::Read() {
    if (auto* sti = steered()) {
        sti->SetChecked(false);
        sti->SetState(CardSessionState::Readcard);
    }
}

void StiCardSession::Charge(ChargeRequest request) {
    if (auto* sti = steered()) {
        // Cleared before Deduct is set; otherwise the earlier charge still counts.
        if (request.afterOperatorRate) sti->SetParkingPaid(false);
        sti->SetState(CardSessionState::Deduct);
    }
}

void StiCardSession::Paid() {
    if (auto* sti = steered()) {
        sti->SetChecked(true);
        sti->SetState(CardSessionState::Readcard);
    }
}

void StiCardSession::Reset() {
    if (auto* sti = steered()) sti->ResetVisit();
}

// Answers even while not driven; false without a session.
bool StiCardSession::Charged() const { return sti_ && sti_->GetParkingPaid(); }

}  // namespace virerud::control
