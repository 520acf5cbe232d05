#pragma once
// Watches one vehicle's stay in the lane and calls the operator when it lasts longer than the
// gate's maximum life-cycle duration.

#include "common/Result.hpp"
#include "lane/LaneLoop.hpp"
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

    // The overtime alarm is a timer of the lane's loop; the help request it raises runs through
    // `io` and uses the log and the hooks only, which must last until that work has ended.
    CycleMonitor(logger::LoggerSync& log, lane::LaneLoop& loop, lane::Offload io, std::int64_t timeoutSeconds,
                 Hooks hooks);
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
    lane::LaneLoop& loop_;
    lane::Offload io_;
    std::shared_ptr<Stay> stay_ = std::make_shared<Stay>();
    lane::LaneLoop::Timer alarm_;  // guarded by stay_->mutex; fires once per stay
    std::atomic<std::int64_t> timeout_;
    Hooks hooks_;
};

}  // namespace virerud::control
