#pragma once
// Watches one vehicle's stay in the lane and calls the operator when it lasts longer than the
// gate's maximum life-cycle duration.

#include "common/Result.hpp"
#include "common/TimerService.hpp"
#include "lib/logger/LoggerSync.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace virerud::control {

class CycleMonitor {
public:
    struct Hooks {
        std::function<bool()> loop1Present;
        std::function<Result<>()> askHelp;  // raises "emergency_cyclemonitor"
    };

    // The overtime alarm is a timer of `timers`; an alarm being raised uses the log and the
    // hooks only, which must last until `timers` has shut down.
    CycleMonitor(logger::LoggerSync& log, TimerService& timers, std::int64_t timeoutSeconds, Hooks hooks);
    ~CycleMonitor();

    // Starts a monitor for a new stay; one still running for an earlier stay ends ("regenerate").
    // A lane without a vehicle on loop 1 ends it at once, and so does its alarm.
    void Start();
    // Ends the running monitor; never waits, not even for an alarm being raised.
    void Stop(const std::string& reason);
    bool IsRunning() const;
    // Takes effect at the next Start.
    void SetTimeout(std::int64_t seconds) { timeout_.store(seconds); }

private:
    // Shared with an alarm being raised, which may outlast the monitor.
    struct Stay {
        std::mutex mutex;
        bool running = false;
        std::uint64_t count = 0;  // the stays started so far
    };
    // Ends the running monitor, if any, with the reason; caller holds stay_->mutex.
    void EndLocked(const std::string& reason);

    logger::LoggerSync& log_;
    TimerService& timers_;
    std::shared_ptr<Stay> stay_ = std::make_shared<Stay>();
    TimerService::Timer alarm_;  // guarded by stay_->mutex; fires once per stay
    std::atomic<std::int64_t> timeout_;
    Hooks hooks_;
};

}  // namespace virerud::control
