/*
 * Changes the lane's state through small functions handed to with(), each making its test and its
 * write in the same step. Ending a visit replaces the progress and raises visitCount, so work that
 * carries an older count is turned away. An open charge or a running gate report can hold back the
 * end of a visit, depending on which call asks for it.
 */
#include "lane/Lane.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace virerud::lane {

namespace {

// Assigning a fresh Progress clears every progress field at once; chargeOpen, the gate lock and
// the barrier position lie outside it and stay.
void StartNextVisit(LaneData& d) {
    d.progress = Progress{};
    ++d.visitCount;
}

}  // namespace

// Relaxed order is enough, because a thread looks only for its own id, which no other thread can
// have stored.
void Lane::RefuseNested() const {
    if (holder_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        std::fputs("lane state: a step was started inside another step on the same thread\n", stderr);
        std::abort();
    }
}

Lane::Step::Step(const Lane& lane) : lane_(lane) {
    // The check must come before the store, or the step would find its own id and abort.
    lane_.RefuseNested();
    lane_.holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

Lane::Step::~Step() { lane_.holder_.store(std::thread::id{}, std::memory_order_relaxed); }

void Lane::WaitForRoom() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

void Lane::SetGateLockState(std::string text) {
    GateLockSetting setting = GateLockSetting::FromText(std::move(text));
    with([&](LaneData& d) { d.gateLock = std::move(setting); });
}

// Only Locked touches the position, in the same step as the setting. The result is read from
// d.gateLock because setting has been moved from by then.
GateLock Lane::ApplyGateLock(std::string text) {
    GateLockSetting setting = GateLockSetting::FromText(std::move(text));
    return with([&](LaneData& d) {
        if (setting.lock == GateLock::Locked) d.gatePosition = GatePosition::Opening;
        d.gateLock = std::move(setting);
        return d.gateLock.lock;
    });
}

void Lane::Reset() {
    with(StartNextVisit);
}

namespace {

// Unlike a plain Reset, this also clears the gate and charge records; the receipt copy is not
// touched here.
void EndOfVisit(LaneData& d) {
    ResetRecord(d.visit.gate);
    ResetRecord(d.visit.charge);
    StartNextVisit(d);
}

}  // namespace

void Lane::EndVisit() { with(EndOfVisit); }

bool Lane::EndVisitUnlessCharging() {
    return with([](LaneData& d) {
        if (d.chargeOpen) return false;
        EndOfVisit(d);
        return true;
    });
}

// Refused once the visit has moved on or its transaction has succeeded: a caller holding visit 4
// gets false when the count is 5.
bool Lane::OpenCharge(std::uint64_t visit) {
    return with([visit](LaneData& d) {
        if (d.visitCount != visit || d.progress.transactionSuccess) return false;
        d.chargeOpen = true;
        return true;
    });
}

// Without a visit the state is written unconditionally.
void Lane::SetCheckLprStateOfVisit(std::optional<std::uint64_t> visit, State v) {
    with([&](LaneData& d) {
        if (!visit || d.visitCount == *visit) d.progress.checkLprState = v;
    });
}

void Lane::GiveBackPlateCheck(std::optional<std::uint64_t> visit) {
    with([&](LaneData& d) {
        if (visit && d.visitCount != *visit) return;
        d.progress.checkLprState = State::Ready;
        d.progress.lprChecked = false;
    });
}

void Lane::GiveBackRateQuery(std::optional<std::uint64_t> visit) {
    with([&](LaneData& d) {
        if (visit && d.visitCount != *visit) return;
        d.progress.rateChecked = false;
        d.progress.checkParkingRateState = State::Ready;
    });
}

// The order of the tests decides the reason given: with gate-in running and a charge open, the
// caller gets GateInRunning.
Lane::EndRefused Lane::EndVisitUnlessReporting() {
    return with([](LaneData& d) {
        if (d.progress.gateInState == State::Processing) return EndRefused::GateInRunning;
        if (d.progress.gateOutState == State::Processing) return EndRefused::GateOutRunning;
        if (d.chargeOpen) return EndRefused::ChargeOpen;
        EndOfVisit(d);
        return EndRefused::None;
    });
}

PaidVisit Lane::VisitSucceeded(bool exitGate) {
    return with([exitGate](LaneData& d) {
        VisitRecord& visit = d.visit;
        if (!exitGate || visit.Route() != PaidBy::Card) return PaidVisit{visit.gate, PaidBy::Gate};
        // The copy in receipt outlasts EndOfVisit, which resets charge.
        CopyVisit(visit.receipt, visit.charge);
        return PaidVisit{visit.charge, PaidBy::Card};
    });
}

bool Lane::TryClaimPrint() {
    return with([](LaneData& d) {
        if (d.progress.printed) return false;
        d.progress.printed = true;
        return true;
    });
}

RateClaim Lane::TryClaimRateQuery() {
    return with([](LaneData& d) { return ClaimRateQuery(d.progress); });
}

}  // namespace virerud::lane
