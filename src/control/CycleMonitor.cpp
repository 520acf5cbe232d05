/*
 * Times a vehicle's stay and asks for help when it runs too long. Start ends any earlier stay,
 * counts a new one and arms a loop timer; Stop cancels it. The running flag and the count sit in a
 * shared block under one mutex, so an alarm already being raised can still use them after the
 * monitor is gone.
 */
#include "control/CycleMonitor.hpp"

#include <chrono>

namespace virerud::control {

CycleMonitor::CycleMonitor(logger::LoggerSync& log, lane::LaneLoop& loop, lane::Offload io, std::int64_t timeoutSeconds,
                           Hooks hooks)
    : log_(log), loop_(loop), io_(std::move(io)), timeout_(timeoutSeconds), hooks_(std::move(hooks)) {}

CycleMonitor::~CycleMonitor() {
    // Cancelling needs the mutex, as alarm_ is guarded by it.
    std::lock_guard lock(stay_->mutex);
    alarm_.Cancel();
}

bool CycleMonitor::IsRunning() const {
    std::lock_guard lock(stay_->mutex);
    return stay_->running;
}

void CycleMonitor::EndLocked(const std::string& reason) {
    if (!stay_->running) return;
    // Cleared along with the cancel, so an alarm already past cancelling finds the stay ended.
    stay_->running = false;
    // Never waits: the stay's end (the gate opening) must not wait for a help request.
    alarm_.Cancel();
    log_.Infof("cycle monitor stopped because %s", reason);
}

void CycleMonitor::Start() {
    std::lock_guard lock(stay_->mutex);
    EndLocked("regenerate");
    log_.Info("generate cycle monitor");
    stay_->running = true;
    // The alarm keeps this number to tell its own stay from a later one.
    const std::uint64_t count = ++stay_->count;
    if (!hooks_.loop1Present || !hooks_.loop1Present()) {
        EndLocked("loop 1 no vehicle");
        return;
    }
    // After its alarm the stay goes on being monitored while the vehicle is on loop 1.
    const std::int64_t timeout = timeout_.load();
    // Captures copies and the log reference, never this, because the callback may outlast the
    // monitor.
    alarm_ = loop_.After(std::chrono::seconds(timeout), [&log = log_, io = io_, stay = stay_, count, hooks = hooks_,
                                                         timeout] {
        log.Warnf("maximum cycle count monitor %ds reached. ", timeout);
        {
            std::lock_guard held(stay->mutex);
            // Without the count test, a late alarm of stay 1 could end stay 2. The help request
            // below goes out whatever this finds.
            if (stay->running && stay->count == count && !(hooks.loop1Present && hooks.loop1Present())) {
                stay->running = false;
                log.Infof("cycle monitor stopped because %s", "loop 1 no vehicle");
            }
        }
        // The request waits on the back end: off the loop.
        const bool taken = io([&log, askHelp = hooks.askHelp] {
            const bool ok = askHelp ? askHelp().has_value() : false;
            log.Infof("Help sent. ask type: %s status: %s", "emergency_cyclemonitor", ok ? "success" : "failed");
        });
        if (!taken) log.Infof("Help sent. ask type: %s status: %s", "emergency_cyclemonitor", "failed");
    });
}

void CycleMonitor::Stop(const std::string& reason) {
    std::lock_guard lock(stay_->mutex);
    if (!stay_->running) {
        log_.Warn("try to stop monitor, but there is no cycle monitor running");
        return;
    }
    log_.Infof("stopping cycle monitor with: %s", reason);
    EndLocked(reason);
}

}  // namespace virerud::control
