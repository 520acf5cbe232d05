// Decides what a vehicle arriving on or leaving a loop starts, when the barrier goes up or down,
// and when a barrier that does not reach its end position calls the operator.

#include "control/Barrier.hpp"

#include "control/LaneState.hpp"

#include <chrono>
#include <thread>

namespace virerud::control {

using namespace std::chrono_literals;
using lane::State;

namespace {

// The limit runs from the moment the command is given, but it is tested at the 100 ms samples, so
// the call for help can come about one sample after the 10 s mark.
constexpr auto kWatchdogLimit = 10s;
constexpr auto kPinPoll = 100ms;

// Sets a loop handler's state to Done on every way out.
class DoneOnExit {
public:
    // The setter comes in as a pointer to member, so one guard serves all four loop handlers.
    // Build it after the claim has succeeded: a handler that was refused the claim must not set
    // the state to Done while the first one is still working.
    DoneOnExit(lane::Flag& flag, void (lane::Flag::*set)(State)) : flag_(flag), set_(set) {}
    ~DoneOnExit() { (flag_.*set_)(State::Done); }
    DoneOnExit(const DoneOnExit&) = delete;
    DoneOnExit& operator=(const DoneOnExit&) = delete;

private:
    lane::Flag& flag_;
    void (lane::Flag::*set_)(State);
};

}  // namespace

Barrier::Barrier(logger::LoggerSync& log, LaneState& lane, LaneSignals& signals, lane::LifeCycleTracking& tracking,
                 HelpDesk& help, TimerService& timers, TaskGroup& tasks, Hooks hooks)
    : log_(log), lane_(lane), signals_(signals), tracking_(tracking), help_(help), timers_(timers), tasks_(tasks),
      hooks_(std::move(hooks)) {}

// Takes the transaction's lock itself. When both ids are empty the result is an empty string,
// which callers pass on unchanged.
std::string Barrier::VisitIdForReport() const {
    std::scoped_lock lock(lane_.transaction);
    return lane_.transaction.TransactionId.empty() ? lane_.transaction.TicketId : lane_.transaction.TransactionId;
}

// Starts a visit only after passing the checks in order: claim, barrier position, settling delay,
// plate check not yet made. An early return still ends in Done through the guard, except the
// refused claim, which leaves the running handler's state alone.
void Barrier::Loop1Fall() {
    if (!lane_.flag.TryClaimLoop1Fall()) {
        log_.Warn("loop 1 fall in processing");
        return;
    }
    DoneOnExit done(lane_.flag, &lane::Flag::SetLoop1FallState);
    const backend::Gate g = lane_.params.gate();
    // With HO set, a vehicle is turned away unless the lower limit switch reads active at this
    // moment. With HO clear, the barrier's position is not looked at.
    if (g.HO && !signals_.LimitDown()) {
        log_.Warn("barier not closed");
        return;
    }
    // A negative delay counts as zero. With 300, the handler's thread sleeps 300 ms and then reads
    // the loop again, so a pulse that has ended by then starts no visit.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max<std::int64_t>(0, g.CheckLprDelay)));
    if (!signals_.Loop1()) {
        log_.Warn("loop 1 bouncing detected");
        return;
    }
    if (lane_.flag.GetLPRCheckedStatus()) {
        log_.Warn("LPR has been checked, reset gate to retry the transaction");
        return;
    }
    hooks_.startVisit();
}

void Barrier::Loop1Rise() {
    if (!lane_.flag.TryClaimLoop1Rise()) {
        log_.Warn("loop 1 rise in processing");
        return;
    }
    DoneOnExit done(lane_.flag, &lane::Flag::SetLoop1RiseState);
    const std::string trxId = VisitIdForReport();
    // transactionSuccess sets this status, so true means the vehicle is driving on after a
    // completed visit. Its departure is reported here, and the lane keeps its data until
    // LimitDownFall resets it. False means the visit was not completed, and the lane is reset at
    // once.
    if (lane_.flag.GetTransactionStatus()) {
        hooks_.reportLeft(lane_.params.gate().Type, trxId);
    } else {
        hooks_.resetLane();
    }
}

void Barrier::Loop2Fall() {
    if (!lane_.flag.TryClaimLoop2Fall()) {
        log_.Warn("loop 2 fall in processing");
        return;
    }
    DoneOnExit done(lane_.flag, &lane::Flag::SetLoop2FallState);
    tracking_.ReportStep(lane::TrackingStep::VehicleOnLoop2);
}

void Barrier::Loop2Rise() {
    if (!lane_.flag.TryClaimLoop2Rise()) {
        log_.Warn("loop 2 rise in processing");
        return;
    }
    DoneOnExit done(lane_.flag, &lane::Flag::SetLoop2RiseState);
    // Leaving loop 2 also clears the tracking record, in the same locked step.
    tracking_.ReportStep(lane::TrackingStep::VehicleLeftLoop2);
    // For a card-paid exit, transactionSuccess copied the card's transaction into this ticket
    // before clearing the original, so the copy lasts until the vehicle has left loop 2.
    lane_.tempTransactionTicket.Reset();

    const std::string lockText = lane_.flag.GetGateLockState();
    switch (lane::GateLockFromText(lockText)) {
    case lane::GateLock::Locked: log_.Warn("gate in lock state"); break;
    // Closing runs as its own task, so this handler finishes without waiting for it. In the other
    // two cases the barrier gets no close command from here.
    case lane::GateLock::Unlocked: tasks_.Start([this] { Close(); }); break;
    case lane::GateLock::Invalid: log_.Errorf("%s is invalid gate lock state", lockText); break;
    }
}

void Barrier::LimitTopFall() {
    const std::int64_t maxOpen = lane_.params.gate().MaxOpenedGateDuration;
    watchOpenTooLong(maxOpen);
    lane_.flag.SetGatePosition(lane::GatePosition::Opened);
    tracking_.ReportStep(lane::TrackingStep::BarrierOpen);
}

// The order matters: the ids and date are copied first because resetLane clears the transaction.
// The member lock goes out next, and the lane is reset last. The copy is made under the lock, and
// the hooks run after it is released, so a back-end call does not hold up other users of the
// transaction.
void Barrier::LimitDownFall() {
    lane_.flag.SetGatePosition(lane::GatePosition::Closed);
    std::string inDateLocal, trxId;
    bool member = false;
    {
        std::scoped_lock lock(lane_.transaction);
        inDateLocal = lane_.transaction.InDateLocal;
        member = lane_.transaction.IsMember && lane_.transaction.IsMembership;
        trxId = lane_.transaction.TransactionId.empty() ? lane_.transaction.TicketId : lane_.transaction.TransactionId;
    }
    if (member) {
        log_.Info("member lock trigger");
        hooks_.memberLock(trxId, inDateLocal);
    }
    // A barrier that comes down with no completed transaction leaves the current visit's data in
    // place.
    if (!lane_.flag.GetTransactionStatus()) return;
    hooks_.resetLane();
    // A vehicle already standing on loop 1 gives no new falling edge, so its visit has to be
    // started here. The reset comes first, or it would wipe the data of the visit just begun.
    if (signals_.Loop1()) tasks_.Start([this] { hooks_.startVisit(); });
}

// Leaving the lower position is expected only while the state is Opening. If the last state was
// Closed, for example, nobody commanded the move and the operator is called from a separate task.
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
    // Set before the relay command, because LimitDownRise can follow at once and treats any state
    // other than Opening as a forced barrier.
    lane_.flag.SetGatePosition(lane::GatePosition::Opening);
    const auto commanded = std::chrono::steady_clock::now();
    signals_.OpenBarrier();
    std::lock_guard lock(mu_);
    // Open can be running inside the reopen watch's own callback, where waiting for that callback
    // to finish would never end.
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
            // The watch goes on while loop 2 is free and the barrier is not yet down, and ends
            // when it is down. A vehicle on loop 2 turns the move into an opening and also ends
            // this watch, as Open starts its own.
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
    // A new command drops the previous watch. If Close follows Open after 4 s, the opening is no
    // longer timed and the closing gets a full 10 s of its own.
    moveWatch_.CancelWithoutWaiting();
    moveWatch_ = timers_.Every(
        kPinPoll,
        [this, opening, commanded, alarmed = false](std::stop_token) mutable {
            if (opening ? signals_.LimitUp() : signals_.LimitDown()) {
                log_.Info(opening ? "gate opened" : "gate closed");
                return false;
            }
            // The flag lives in the callback and keeps its value between samples. After the alarm
            // the sampling continues, so a barrier that arrives after 12 s has raised one call and
            // still logs its arrival.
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
// maximum open time.
void Barrier::watchOpenTooLong(std::int64_t maxOpenSeconds) {
    // The deadline is fixed when the top switch is reached. With a maximum of 60, samples in the
    // first 60 s just check whether the barrier is down. With zero, the first sample that finds it
    // not down calls the operator.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(maxOpenSeconds);
    std::lock_guard lock(mu_);
    openTooLongWatch_.CancelWithoutWaiting();
    openTooLongWatch_ = timers_.Every(kPinPoll, [this, limit](std::stop_token) {
        if (signals_.LimitDown()) return false;
        if (std::chrono::steady_clock::now() < limit) return true;
        // One attempt per opening: the watch ends whether or not the request went through.
        if (help_.Raise("emergency_closegate")) {
            log_.Info("ask help closing gate success");
        } else {
            log_.Error("failed to ask help closing gate");
        }
        return false;
    });
}

}  // namespace virerud::control
