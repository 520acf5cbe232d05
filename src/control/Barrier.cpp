// Decides what a vehicle arriving on or leaving a loop starts, when the barrier goes up or down,
// and when a barrier that does not reach its end position calls the operator.

#include "control/Barrier.hpp"

#include "control/LaneState.hpp"

#include <algorithm>
#include <chrono>

namespace virerud::control {

using namespace std::chrono_literals;
using lane::State;

namespace {

constexpr auto kWatchdogLimit = 10s;

// Sets a loop handler's state to Done on every way out.
class DoneOnExit {
public:
    DoneOnExit(lane::Lane& flag, void (lane::Lane::*set)(State)) : flag_(flag), set_(set) {}
    ~DoneOnExit() { (flag_.*set_)(State::Done); }
    DoneOnExit(const DoneOnExit&) = delete;
    DoneOnExit& operator=(const DoneOnExit&) = delete;

private:
    lane::Lane& flag_;
    void (lane::Lane::*set_)(State);
};

}  // namespace

Barrier::Barrier(logger::LoggerSync& log, LaneState& lane, LaneSignals& signals, lane::LifeCycleTracking& tracking,
                 HelpDesk& help, lane::Core& core, Hooks hooks)
    : log_(log), lane_(lane), signals_(signals), tracking_(tracking), help_(help), core_(core), loop_(core.loop()),
      io_(core.io()), hooks_(std::move(hooks)) {}

void Barrier::onLoop(void (Barrier::*step)()) { (void)loop_.Dispatch([this, step] { (this->*step)(); }); }

void Barrier::Loop1Fall() { onLoop(&Barrier::loop1Fall); }
void Barrier::Loop1Rise() { onLoop(&Barrier::loop1Rise); }
void Barrier::Loop2Fall() { onLoop(&Barrier::loop2Fall); }
void Barrier::Loop2Rise() { onLoop(&Barrier::loop2Rise); }
void Barrier::LimitTopFall() { onLoop(&Barrier::limitTopFall); }
void Barrier::LimitDownFall() { onLoop(&Barrier::limitDownFall); }
void Barrier::LimitDownRise() { onLoop(&Barrier::limitDownRise); }
void Barrier::Open() { onLoop(&Barrier::open); }
void Barrier::Close() { onLoop(&Barrier::close); }
void Barrier::InputsChanged() { onLoop(&Barrier::inputsChanged); }

void Barrier::post(lane::LaneLoop::Task step) { loop_.PostAfter(lane::LaneLoop::Clock::duration::zero(), std::move(step)); }

lane::Co<> Barrier::visit(bool underClaim) {
    co_await hooks_.startVisit();
    if (underClaim) lane_.flag.SetLoop1FallState(State::Done);
}

void Barrier::offload(std::function<void()> job, std::function<void()> refused) {
    if (io_(std::move(job))) return;
    log_.Error("lane I/O queue full, barrier step dropped");
    if (refused) refused();
}

namespace {

// The visit's identifier in the reports of the barrier's events.
std::string VisitIdForReport(const lane::TransactionData& visit) {
    return visit.TransactionId.empty() ? visit.TicketId : visit.TransactionId;
}

}  // namespace

void Barrier::loop1Fall() {
    if (!lane_.flag.TryClaimLoop1Fall()) {
        log_.Warn("loop 1 fall in processing");
        return;
    }
    const backend::Gate g = lane_.params.gate();
    if (g.HO && !signals_.LimitDown()) {
        log_.Warn("barier not closed");
        lane_.flag.SetLoop1FallState(State::Done);
        return;
    }
    // The claim stays taken through the settling time and the visit it starts, so an edge
    // meanwhile is refused as before.
    loop1Settling_ = loop_.After(std::chrono::milliseconds(std::max<std::int64_t>(0, g.CheckLprDelay)),
                                 [this] { loop1Settled(); });
}

// The vehicle has had the settling time on loop 1: it starts a visit unless it was a bounce.
void Barrier::loop1Settled() {
    if (!signals_.Loop1()) {
        log_.Warn("loop 1 bouncing detected");
        lane_.flag.SetLoop1FallState(State::Done);
        return;
    }
    if (lane_.flag.GetLPRCheckedStatus()) {
        log_.Warn("LPR has been checked, reset gate to retry the transaction");
        lane_.flag.SetLoop1FallState(State::Done);
        return;
    }
    // The claim stays taken until the visit's start (its plate check) has ended.
    post([this] { (void)core_.Spawn(visit(true)); });
}

void Barrier::loop1Rise() {
    if (!lane_.flag.TryClaimLoop1Rise()) {
        log_.Warn("loop 1 rise in processing");
        return;
    }
    struct Leaving {
        std::string trxId;
        bool succeeded = false;
    };
    const Leaving leaving = lane_.flag.with([](const lane::LaneData& d) {
        return Leaving{VisitIdForReport(d.visit.gate), d.progress.transactionSuccess};
    });
    if (!leaving.succeeded) {
        // The vehicle backed out or left without a transaction.
        post([this] {
            DoneOnExit done(lane_.flag, &lane::Lane::SetLoop1RiseState);
            hooks_.resetLane();
        });
        return;
    }
    offload(
        [this, leaving] {
            DoneOnExit done(lane_.flag, &lane::Lane::SetLoop1RiseState);
            hooks_.reportLeft(lane_.params.gate().Type, leaving.trxId);
        },
        [this] { lane_.flag.SetLoop1RiseState(State::Done); });
}

void Barrier::loop2Fall() {
    if (!lane_.flag.TryClaimLoop2Fall()) {
        log_.Warn("loop 2 fall in processing");
        return;
    }
    DoneOnExit done(lane_.flag, &lane::Lane::SetLoop2FallState);
    tracking_.ReportStep(lane::TrackingStep::VehicleOnLoop2);
}

void Barrier::loop2Rise() {
    if (!lane_.flag.TryClaimLoop2Rise()) {
        log_.Warn("loop 2 rise in processing");
        return;
    }
    DoneOnExit done(lane_.flag, &lane::Lane::SetLoop2RiseState);
    // Leaving loop 2 also clears the tracking record, in the same locked step.
    tracking_.ReportStep(lane::TrackingStep::VehicleLeftLoop2);
    const lane::GateLockSetting lock = lane_.flag.with([](lane::LaneData& d) {
        lane::ResetRecord(d.visit.receipt);
        return d.gateLock;
    });
    switch (lock.lock) {
    case lane::GateLock::Locked: log_.Warn("gate in lock state"); break;
    case lane::GateLock::Unlocked: close(); break;
    case lane::GateLock::Invalid: log_.Errorf("%s is invalid gate lock state", lock.text); break;
    }
}

void Barrier::limitTopFall() {
    const std::int64_t maxOpen = lane_.params.gate().MaxOpenedGateDuration;
    watchOpenTooLong(maxOpen);
    lane_.flag.SetGatePosition(lane::GatePosition::Opened);
    tracking_.ReportStep(lane::TrackingStep::BarrierOpen);
}

void Barrier::limitDownFall() {
    struct Closed {
        std::string inDateLocal, trxId;
        bool member = false;
    };
    const Closed closed = lane_.flag.with([](lane::LaneData& d) {
        d.gatePosition = lane::GatePosition::Closed;
        const lane::TransactionData& visit = d.visit.gate;
        return Closed{visit.InDateLocal, VisitIdForReport(visit), visit.IsMember && visit.IsMembership};
    });
    const bool finished = lane_.flag.GetTransactionStatus();
    if (!closed.member && !finished) return;
    post([this, closed, finished] { (void)core_.Spawn(barrierDown(closed.trxId, closed.inDateLocal, closed.member, finished)); });
}

// The barrier is down: a member's lock first, then the lane's reset after a finished visit and the
// next vehicle's visit if one waits on loop 1.
lane::Co<> Barrier::barrierDown(std::string trxId, std::string inDateLocal, bool member, bool finished) {
    if (member) {
        log_.Info("member lock trigger");
        if (!co_await core_.Io([this, &trxId, &inDateLocal] { hooks_.memberLock(trxId, inDateLocal); }))
            log_.Error("lane I/O queue full, barrier step dropped");
    }
    if (!finished) co_return;
    hooks_.resetLane();
    if (signals_.Loop1()) co_await visit(false);
}

void Barrier::limitDownRise() {
    const lane::GatePosition position = lane_.flag.GetGatePosition();
    log_.Info("limit down rise, last gate position: " + std::string(lane::GatePositionText(position)));
    if (position != lane::GatePosition::Opening) {
        offload([this] {
            log_.Error("thief detected from limit top fall event");
            help_.RaiseLogged("emergency_gateforcedopen");
        });
    }
}

void Barrier::open() {
    lane_.flag.SetGatePosition(lane::GatePosition::Opening);
    signals_.OpenBarrier();
    reopenWatch_ = false;
    watchMove(true);
}

void Barrier::close() {
    signals_.CloseBarrier();
    lane_.flag.SetGatePosition(lane::GatePosition::Closing);
    watchMove(false);
    // A vehicle under the barrier while it comes down makes it go up again.
    reopenWatch_ = true;
    inputsChanged();
}

void Barrier::inputsChanged() {
    if (move_ != Move::None && (move_ == Move::Opening ? signals_.LimitUp() : signals_.LimitDown())) {
        log_.Info(move_ == Move::Opening ? "gate opened" : "gate closed");
        move_ = Move::None;
        moveDeadline_.Cancel();
    }
    if (reopenWatch_) {
        if (signals_.Loop2()) {
            log_.Error("loop 2 redetected while closing gate");
            open();
        } else if (signals_.LimitDown()) {
            reopenWatch_ = false;
        }
    }
    if (openTooLongWatch_ && signals_.LimitDown()) {
        openTooLongWatch_ = false;
        openTooLong_.Cancel();
    }
}

// Watches the end position from the limit switches' changes; calls the operator once when it is
// not reached within 10 s of the command.
void Barrier::watchMove(bool opening) {
    move_ = opening ? Move::Opening : Move::Closing;
    moveDeadline_ = loop_.After(kWatchdogLimit, [this, opening] {
        log_.Error(opening ? "fail to open gate" : "fail to close gate");
        offload([this, opening] { help_.RaiseLogged(opening ? "emergency_failgateopen" : "emergency_failclosegate"); });
    });
    inputsChanged();
}

// Calls the operator when the barrier, open at the top, has not come down within the gate's
// maximum open time; the call names the visit the barrier opened for.
void Barrier::watchOpenTooLong(std::int64_t maxOpenSeconds) {
    const HelpDesk::VisitIds visit = help_.Take("emergency_closegate");
    openTooLongWatch_ = true;
    openTooLong_ = loop_.After(std::chrono::seconds(maxOpenSeconds), [this, visit] {
        openTooLongWatch_ = false;
        if (signals_.LimitDown()) return;
        offload([this, visit] {
            if (help_.Raise("emergency_closegate", visit)) {
                log_.Info("ask help closing gate success");
            } else {
                log_.Error("failed to ask help closing gate");
            }
        });
    });
    inputsChanged();
}

}  // namespace virerud::control
