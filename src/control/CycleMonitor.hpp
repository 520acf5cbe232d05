#pragma once
// Watches one vehicle's stay in the lane and calls the operator when it lasts longer than the
// gate's maximum life-cycle duration.

#include "common/Result.hpp"
#include "common/TaskGroup.hpp"
#include "lib/logger/LoggerSync.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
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

    // Starts a monitor for a new stay; one still running for an earlier stay ends ("regenerate").
    void Start();
    // Ends the running monitor; never waits.
    void Stop(const std::string& reason);
    bool IsRunning() const;
    // Takes effect at the next Start.
    void SetTimeout(std::int64_t seconds) { timeout_.store(seconds); }

private:
    void Monitor(std::stop_token st, std::uint64_t generation);
    void Overtime(std::int64_t timeout);

    logger::LoggerSync& log_;
    // Each monitor serves one generation; a stop reason belongs to the newest one only, so a
    // reason sent to a monitor that has already ended can never stop (or block) the next.
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::uint64_t generation_ = 0;
    bool running_ = false;
    std::optional<std::string> stopReason_;
    std::atomic<std::int64_t> timeout_;
    Hooks hooks_;
    TaskGroup tasks_;
};

}  // namespace virerud::control
