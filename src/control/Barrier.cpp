// Vehicle detection and the barrier: the loop and limit-switch handlers, the barrier commands
// and their watchdogs.

#include "control/Controller.hpp"

#include "display/ApiUI.hpp"
#include "gpio/GpioHandler.hpp"

#include <chrono>
#include <thread>

namespace virerud::control {

using namespace std::chrono_literals;
using lane::State;

namespace {

constexpr auto kWatchdogLimit = 10s;
constexpr auto kPinPoll = 100ms;

// Sets a loop handler's state to Done on every way out.
class DoneOnExit {
public:
    DoneOnExit(lane::Flag& flag, void (lane::Flag::*set)(State)) : flag_(flag), set_(set) {}
    ~DoneOnExit() { (flag_.*set_)(State::Done); }
    DoneOnExit(const DoneOnExit&) = delete;
    DoneOnExit& operator=(const DoneOnExit&) = delete;

private:
    lane::Flag& flag_;
    void (lane::Flag::*set_)(State);
};

}  // namespace

bool Controller::loop1Present() const { return gpioHandler && gpioHandler->GetLoop1State(); }
bool Controller::limitUpActive() const { return gpioHandler && gpioHandler->GetLimitUpState(); }
bool Controller::limitDownActive() const { return gpioHandler && gpioHandler->GetLimitDownState(); }

std::string Controller::transactionIdForReport() {
    std::scoped_lock lock(transaction);
    return transaction.TransactionId.empty() ? transaction.TicketId : transaction.TransactionId;
}

void Controller::startNewCycle() {
    cycleMonitor->Start();
    tracking.GenerateTrackingCode();
    checkLPR();
}

void Controller::loop1FallHandler() {
    if (!flag.TryClaimLoop1Fall()) {
        log.Warn("loop 1 fall in processing");
        return;
    }
    DoneOnExit done(flag, &lane::Flag::SetLoop1FallState);
    const backend::Gate g = gate();
    if (g.HO && !limitDownActive()) {
        log.Warn("barier not closed");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max<std::int64_t>(0, g.CheckLprDelay)));
    if (!loop1Present()) {
        log.Warn("loop 1 bouncing detected");
        return;
    }
    if (flag.GetLPRCheckedStatus()) {
        log.Warn("LPR has been checked, reset gate to retry the transaction");
        return;
    }
    startNewCycle();
}

void Controller::loop1RiseHandler() {
    if (!flag.TryClaimLoop1Rise()) {
        log.Warn("loop 1 rise in processing");
        return;
    }
    DoneOnExit done(flag, &lane::Flag::SetLoop1RiseState);
    const std::string trxId = transactionIdForReport();
    if (flag.GetTransactionStatus()) {
        (void)apiClient->GateResponse(gate().Type, trxId);
    } else {
        resetControl();
    }
}

void Controller::loop2FallHandler() {
    if (!flag.TryClaimLoop2Fall()) {
        log.Warn("loop 2 fall in processing");
        return;
    }
    DoneOnExit done(flag, &lane::Flag::SetLoop2FallState);
    tracking.ReportStep(lane::TrackingStep::VehicleOnLoop2);
}

void Controller::loop2RiseHandler() {
    if (!flag.TryClaimLoop2Rise()) {
        log.Warn("loop 2 rise in processing");
        return;
    }
    DoneOnExit done(flag, &lane::Flag::SetLoop2RiseState);
    // Step 5 also clears the tracking record, in the same locked step.
    tracking.ReportStep(lane::TrackingStep::VehicleLeftLoop2);
    tempTransactionTicket.Reset();

    const std::string lockText = flag.GetGateLockState();
    switch (lane::GateLockFromText(lockText)) {
    case lane::GateLock::Locked: log.Warn("gate in lock state"); break;
    case lane::GateLock::Unlocked: tasks_.Start([this] { closeGate(); }); break;
    case lane::GateLock::Invalid: log.Errorf("%s is invalid gate lock state", lockText); break;
    }
}

void Controller::limitTopFallHandler() {
    const std::int64_t maxOpen = gate().MaxOpenedGateDuration;
    watchOpenTooLong(maxOpen);
    flag.SetGatePosition(lane::GatePosition::Opened);
    tracking.ReportStep(lane::TrackingStep::BarrierOpen);
}

void Controller::limitDownFallHandler() {
    flag.SetGatePosition(lane::GatePosition::Closed);
    std::string inDateLocal, trxId;
    bool member = false;
    {
        std::scoped_lock lock(transaction);
        inDateLocal = transaction.InDateLocal;
        member = transaction.IsMember && transaction.IsMembership;
        trxId = transaction.TransactionId.empty() ? transaction.TicketId : transaction.TransactionId;
    }
    if (member) {
        log.Info("member lock trigger");
        (void)apiClient->MemberLock(trxId, inDateLocal);
    }
    if (!flag.GetTransactionStatus()) return;
    resetControl();
    if (loop1Present()) tasks_.Start([this] { startNewCycle(); });
}

void Controller::limitDownRiseHandler() {
    const lane::GatePosition position = flag.GetGatePosition();
    log.Info("limit down rise, last gate position: " + std::string(lane::GatePositionText(position)));
    if (position != lane::GatePosition::Opening) {
        tasks_.Start([this] {
            log.Error("thief detected from limit top fall event");
            raiseHelpLogged("emergency_gateforcedopen");
        });
    }
}

void Controller::openGate() {
    flag.SetGatePosition(lane::GatePosition::Opening);
    const auto commanded = std::chrono::steady_clock::now();
    gpioHandler->OpenGate();
    std::lock_guard lock(barrierMu_);
    reopenWatch_.CancelWithoutWaiting();
    watchBarrier(true, commanded);
}

void Controller::closeGate() {
    const auto commanded = std::chrono::steady_clock::now();
    gpioHandler->CloseGate();
    flag.SetGatePosition(lane::GatePosition::Closing);
    std::lock_guard lock(barrierMu_);
    watchBarrier(false, commanded);
    // A vehicle under the barrier while it comes down makes it go up again.
    reopenWatch_ = timers_.Every(
        kPinPoll,
        [this](std::stop_token) {
            if (!gpioHandler->GetLoop2State()) return !limitDownActive();
            log.Error("loop 2 redetected while closing gate");
            openGate();
            return false;
        },
        0ms);
}

// Samples the end position every 100 ms until it is reached or the barrier is commanded again;
// calls the operator once when it is not reached within 10 s. Caller holds barrierMu_.
void Controller::watchBarrier(bool opening, std::chrono::steady_clock::time_point commanded) {
    barrierWatch_.CancelWithoutWaiting();
    barrierWatch_ = timers_.Every(
        kPinPoll,
        [this, opening, commanded, alarmed = false](std::stop_token) mutable {
            if (opening ? limitUpActive() : limitDownActive()) {
                log.Info(opening ? "gate opened" : "gate closed");
                return false;
            }
            if (!alarmed && std::chrono::steady_clock::now() - commanded >= kWatchdogLimit) {
                alarmed = true;
                log.Error(opening ? "fail to open gate" : "fail to close gate");
                raiseHelpLogged(opening ? "emergency_failgateopen" : "emergency_failclosegate");
            }
            return true;
        },
        0ms);
}

// Calls the operator when the barrier, open at the top, has not come down within the gate's
// maximum open time.
void Controller::watchOpenTooLong(std::int64_t maxOpenSeconds) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(maxOpenSeconds);
    std::lock_guard lock(barrierMu_);
    openTooLongWatch_.CancelWithoutWaiting();
    openTooLongWatch_ = timers_.Every(kPinPoll, [this, limit](std::stop_token) {
        if (limitDownActive()) return false;
        if (std::chrono::steady_clock::now() < limit) return true;
        if (helpDesk->Raise("emergency_closegate")) {
            log.Info("ask help closing gate success");
        } else {
            log.Error("failed to ask help closing gate");
        }
        return false;
    });
}

bool Controller::raiseHelpLogged(const std::string& type) {
    const bool ok = helpDesk->Raise(type).has_value();
    if (ok) log.Infof("Help sent. ask type: %s status: %s", type, "success");
    else log.Errorf("Help sent. ask type: %s status: %s", type, "failed");
    return ok;
}

}  // namespace virerud::control
