#include "control/CycleMonitor.hpp"

#include <chrono>
#include <thread>

namespace virerud::control {

CycleMonitor::CycleMonitor(logger::LoggerSync& log, std::int64_t timeoutSeconds, Hooks hooks)
    : log_(log), timeout_(timeoutSeconds), hooks_(std::move(hooks)) {}

CycleMonitor::~CycleMonitor() { tasks_.StopAndJoin(); }

void CycleMonitor::Start() {
    while (running_.load()) {
        stopSignal_.Send("regenerate");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Marked running before the task starts, so two quick starts cannot both slip through.
    running_.store(true);
    tasks_.Start([this](std::stop_token st) { Monitor(st); });
}

void CycleMonitor::Stop(const std::string& reason) {
    if (running_.load()) {
        log_.Infof("stopping cycle monitor with: %s", reason);
        stopSignal_.TrySend(reason);
    } else {
        log_.Warn("try to stop monitor, but there is no cycle monitor running");
    }
}

void CycleMonitor::Monitor(std::stop_token st) {
    log_.Info("generate cycle monitor");
    const std::int64_t timeout = timeout_.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    running_.store(true);
    bool timerFired = false;
    std::string reason;
    while (!st.stop_requested()) {
        if (!hooks_.loop1Present || !hooks_.loop1Present()) {
            if (!stopSignal_.Send("loop 1 no vehicle", st)) break;
        }
        auto r = timerFired ? stopSignal_.Receive(st) : stopSignal_.ReceiveUntil(deadline, st);
        if (r) {
            reason = *r;
            break;
        }
        if (st.stop_requested()) break;
        timerFired = true;
        tasks_.Start([this, timeout] { Overtime(timeout); });
    }
    log_.Infof("cycle monitor stopped because %s", reason);
    running_.store(false);
}

void CycleMonitor::Overtime(std::int64_t timeout) {
    log_.Warnf("maximum cycle count monitor %ds reached. ", timeout);
    const bool ok = hooks_.askHelp ? hooks_.askHelp().has_value() : false;
    log_.Infof("Help sent. ask type: %s status: %s", "emergency_cyclemonitor", ok ? "success" : "failed");
}

}  // namespace virerud::control
