#include "control/CycleMonitor.hpp"

#include <chrono>

namespace virerud::control {

CycleMonitor::CycleMonitor(logger::LoggerSync& log, std::int64_t timeoutSeconds, Hooks hooks)
    : log_(log), timeout_(timeoutSeconds), hooks_(std::move(hooks)) {}

CycleMonitor::~CycleMonitor() { tasks_.StopAndJoin(); }

bool CycleMonitor::IsRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void CycleMonitor::Start() {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        generation = ++generation_;
        // Marked running before the task starts, so two quick starts cannot both slip through.
        running_ = true;
        stopReason_.reset();
    }
    changed_.notify_all();
    tasks_.Start([this, generation](std::stop_token st) { Monitor(st, generation); });
}

void CycleMonitor::Stop(const std::string& reason) {
    {
        std::lock_guard lock(mutex_);
        if (running_) {
            log_.Infof("stopping cycle monitor with: %s", reason);
            if (!stopReason_) stopReason_ = reason;
        } else {
            log_.Warn("try to stop monitor, but there is no cycle monitor running");
            return;
        }
    }
    changed_.notify_all();
}

void CycleMonitor::Monitor(std::stop_token st, std::uint64_t generation) {
    log_.Info("generate cycle monitor");
    const std::int64_t timeout = timeout_.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    bool timerFired = false;
    std::string reason;
    std::unique_lock lock(mutex_);
    while (!st.stop_requested()) {
        if (!hooks_.loop1Present || !hooks_.loop1Present()) {
            reason = "loop 1 no vehicle";
            break;
        }
        const auto decided = [&] { return generation_ != generation || stopReason_.has_value(); };
        const bool woke = timerFired ? changed_.wait(lock, st, decided) : changed_.wait_until(lock, st, deadline, decided);
        if (woke) {
            reason = generation_ != generation ? "regenerate" : *stopReason_;
            break;
        }
        if (st.stop_requested()) break;
        timerFired = true;
        tasks_.Start([this, timeout] { Overtime(timeout); });
    }
    if (generation_ == generation) {
        running_ = false;
        stopReason_.reset();
    }
    lock.unlock();
    log_.Infof("cycle monitor stopped because %s", reason);
}

void CycleMonitor::Overtime(std::int64_t timeout) {
    log_.Warnf("maximum cycle count monitor %ds reached. ", timeout);
    const bool ok = hooks_.askHelp ? hooks_.askHelp().has_value() : false;
    log_.Infof("Help sent. ask type: %s status: %s", "emergency_cyclemonitor", ok ? "success" : "failed");
}

}  // namespace virerud::control
