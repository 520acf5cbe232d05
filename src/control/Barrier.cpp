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
constexpr auto kPinPoll = 100ms;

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
                 HelpDesk& help, TimerService& timers, TaskGroup& tasks, Hooks hooks)
    : log_(log), lane_(lane), signals_(signals), tracking_(tracking), help_(help), timers_(timers), tasks_(tasks),
      hooks_(std::move(hooks)) {}

namespace {

// The visit's identifier in the reports of the barrier's events.
std::string VisitIdForReport(const lane::TransactionData& visit) {
    return visit.TransactionId.empty() ? visit.TicketId : visit.TransactionId;
}

}  // namespace

void Barrier::Loop1Fall() {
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
    // meanwhile is refused as before; no thread waits out the delay.
    std::lock_guard lock(mu_);
    loop1Settling_ = timers_.After(std::chrono::milliseconds(std::max<std::int64_t>(0, g.CheckLprDelay)),
                                   [this](std::stop_token) { loop1Settled(); });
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
    // The plate check waits for the back end: on a task, never on the timer.
    tasks_.Start([this] {
        DoneOnExit done(lane_.flag, &lane::Lane::SetLoop1FallState);
        hooks_.startVisit();
    });
}

void Barrier::Loop1Rise() {
    if (!lane_.flag.TryClaimLoop1Rise()) {
        log_.Warn("loop 1 rise in processing");
        return;
    }
    DoneOnExit done(lane_.flag, &lane::Lane::SetLoop1RiseState);
    struct Leaving {
        std::string trxId;
        bool succeeded = false;
    };
    const Leaving leaving = lane_.flag.with([](const lane::LaneData& d) {
        return Leaving{VisitIdForReport(d.visit.gate), d.progress.transactionSuccess};
    });
    if (leaving.succeeded) {
        hooks_.reportLeft(lane_.params.gate().Type, leaving.trxId);
    } else {
        hooks_.resetLane();
    }
}

void Barrier::Loop2Fall() {
    if (!lane_.flag.TryClaimLoop2Fall()) {
        log_.Warn("loop 2 fall in processing");
        return;
    }
    DoneOnExit done(lane_.flag, &lane::Lane::SetLoop2FallState);
    tracking_.ReportStep(lane::TrackingStep::VehicleOnLoop2);
}

void Barrier::Loop2Rise() {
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
    case lane::GateLock::Unlocked: tasks_.Start([this] { Close(); }); break;
    case lane::GateLock::Invalid: log_.Errorf("%s is invalid gate lock state", lock.text); break;
    }
}

void Barrier::LimitTopFall() {
    const std::int64_t maxOpen = lane_.params.gate().MaxOpenedGateDuration;
    watchOpenTooLong(maxOpen);
    lane_.flag.SetGatePosition(lane::GatePosition::Opened);
    tracking_.ReportStep(lane::TrackingStep::BarrierOpen);
}

void Barrier::LimitDownFall() {
    struct Closed {
        std::string inDateLocal, trxId;
        bool member = false;
    };
    const Closed closed = lane_.flag.with([](lane::LaneData& d) {
        d.gatePosition = lane::GatePosition::Closed;
        const lane::TransactionData& visit = d.visit.gate;
        return Closed{visit.InDateLocal, VisitIdForReport(visit), visit.IsMember && visit.IsMembership};
    });
    if (closed.member) {
        log_.Info("member lock trigger");
        hooks_.memberLock(closed.trxId, closed.inDateLocal);
    }
    if (!lane_.flag.GetTransactionStatus()) return;
    hooks_.resetLane();
    if (signals_.Loop1()) tasks_.Start([this] { hooks_.startVisit(); });
}

void Barrier::LimitDownRise() {
    const lane::GatePosition position = lane_.flag.GetGatePosition();
    log_.Info("limit down rise, last gate position: " + std::string(lane::GatePositionText(position)));
    if (position != lane::GatePosition::Opening) {
        tasks_.Start([this] {
            log_.Error("thief detected from limit top fall event");
            help_.RaiseLogged("emergency_gateforcedopen");
        });
    }
}

void Barrier::Open() {
    lane_.flag.SetGatePosition(lane::GatePosition::Opening);
    const auto commanded = std::chrono::steady_clock::now();
    signals_.OpenBarrier();
    std::lock_guard lock(mu_);
    reopenWatch_.CancelWithoutWaiting();
    watchMove(true, commanded);
}

void Barrier::Close() {
    const auto commanded = std::chrono::steady_clock::now();
    signals_.CloseBarrier();
    lane_.flag.SetGatePosition(lane::GatePosition::Closing);
    std::lock_guard lock(mu_);
    watchMove(false, commanded);
    // A vehicle under the barrier while it comes down makes it go up again.
    reopenWatch_ = timers_.Every(
        kPinPoll,
        [this](std::stop_token) {
            if (!signals_.Loop2()) return !signals_.LimitDown();
            log_.Error("loop 2 redetected while closing gate");
            Open();
            return false;
        },
        0ms);
}

// Samples the end position every 100 ms until it is reached or the barrier is commanded again;
// calls the operator once when it is not reached within 10 s. Caller holds mu_.
void Barrier::watchMove(bool opening, std::chrono::steady_clock::time_point commanded) {
    moveWatch_.CancelWithoutWaiting();
    moveWatch_ = timers_.Every(
        kPinPoll,
        [this, opening, commanded, alarmed = false](std::stop_token) mutable {
            if (opening ? signals_.LimitUp() : signals_.LimitDown()) {
                log_.Info(opening ? "gate opened" : "gate closed");
                return false;
            }
            if (!alarmed && std::chrono::steady_clock::now() - commanded >= kWatchdogLimit) {
                alarmed = true;
                log_.Error(opening ? "fail to open gate" : "fail to close gate");
                help_.RaiseLogged(opening ? "emergency_failgateopen" : "emergency_failclosegate");
            }
            return true;
        },
        0ms);
}

// Calls the operator when the barrier, open at the top, has not come down within the gate's
// maximum open time; the call names the visit the barrier opened for.
void Barrier::watchOpenTooLong(std::int64_t maxOpenSeconds) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(maxOpenSeconds);
    const HelpDesk::VisitIds visit = help_.Take("emergency_closegate");
    std::lock_guard lock(mu_);
    openTooLongWatch_.CancelWithoutWaiting();
    openTooLongWatch_ = timers_.Every(kPinPoll, [this, limit, visit](std::stop_token) {
        if (signals_.LimitDown()) return false;
        if (std::chrono::steady_clock::now() < limit) return true;
        if (help_.Raise("emergency_closegate", visit)) {
            log_.Info("ask help closing gate success");
        } else {
            log_.Error("failed to ask help closing gate");
        }
        return false;
    });
}

}  // namespace virerud::control
