/*
 * Raises at most one overtime alarm per vehicle stay. Start ends the earlier stay, checks loop 1
 * and arms a timer; Stop or the destructor cancels it. mutex_ guards running_ and alarm_, so
 * EndLocked runs with it held. The alarm's callback captures neither this nor the mutex, so it can
 * still finish while the monitor is being stopped or destroyed.
 */
#include "control/CycleMonitor.hpp"

#include <chrono>

namespace virerud::control {

CycleMonitor::CycleMonitor(logger::LoggerSync& log, TimerService& timers, std::int64_t timeoutSeconds, Hooks hooks)
    : log_(log), timers_(timers), timeout_(timeoutSeconds), hooks_(std::move(hooks)) {}

CycleMonitor::~CycleMonitor() {
    std::lock_guard lock(mutex_);
    alarm_.CancelWithoutWaiting();
}

bool CycleMonitor::IsRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void CycleMonitor::EndLocked(const std::string& reason) {
    if (!running_) return;
    running_ = false;
    // Never waits: the stay's end (the gate opening) must not wait for a help request.
    alarm_.CancelWithoutWaiting();
    log_.Infof("cycle monitor stopped because %s", reason);
}

void CycleMonitor::Start() {
    std::lock_guard lock(mutex_);
    EndLocked("regenerate");
    log_.Info("generate cycle monitor");
    // Set before the loop check, because EndLocked returns early, without logging its reason,
    // while running_ is false.
    running_ = true;
    if (!hooks_.loop1Present || !hooks_.loop1Present()) {
        EndLocked("loop 1 no vehicle");
        return;
    }
    // The stay goes on being monitored after its alarm, until it ends.
    const std::int64_t timeout = timeout_.load();
    alarm_ = timers_.After(std::chrono::seconds(timeout), [&log = log_, askHelp = hooks_.askHelp, timeout](std::stop_token) {
        log.Warnf("maximum cycle count monitor %ds reached. ", timeout);
        const bool ok = askHelp ? askHelp().has_value() : false;
        log.Infof("Help sent. ask type: %s status: %s", "emergency_cyclemonitor", ok ? "success" : "failed");
    });
}

void CycleMonitor::Stop(const std::string& reason) {
    std::lock_guard lock(mutex_);
    if (!running_) {
        log_.Warn("try to stop monitor, but there is no cycle monitor running");
        return;
    }
    log_.Infof("stopping cycle monitor with: %s", reason);
    EndLocked(reason);
}

}  // namespace virerud::control
