#pragma once
// Watches one vehicle's stay in the lane and calls the operator when it lasts longer than the
// gate's maximum life-cycle duration.

#include "common/BoundedChannel.hpp"
#include "common/Result.hpp"
#include "common/TaskGroup.hpp"
#include "lib/logger/LoggerSync.hpp"

#include <atomic>
#include <functional>
#include <string>

namespace virerud::control {

class CycleMonitor {
public:
    struct Hooks {
        std::function<bool()> loop1Present;
        std::function<Result<>()> askHelp;  // raises "emergency_cyclemonitor"
    };

    CycleMonitor(logger::LoggerSync& log, std::int64_t timeoutSeconds, Hooks hooks);
    ~CycleMonitor();

    void Start();
    void Stop(const std::string& reason);
    bool IsRunning() const { return running_.load(); }
    // Takes effect at the next Start.
    void SetTimeout(std::int64_t seconds) { timeout_.store(seconds); }

private:
    void Monitor(std::stop_token st);
    void Overtime(std::int64_t timeout);

    logger::LoggerSync& log_;
    std::atomic<bool> running_{false};
    BoundedChannel<std::string> stopSignal_{1};
    std::atomic<std::int64_t> timeout_;
    Hooks hooks_;
    TaskGroup tasks_;
};

}  // namespace virerud::control
