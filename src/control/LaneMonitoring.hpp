#pragma once
// Decides what the lane reports beside the driver's flow: the display's light/dark mode, followed
// every 10 s, and the records to the operators' monitoring bridge (indicators whenever the
// sampler reports them, resources every 10 s). Both periodic duties are timers on the lane's
// timer service.

#include "appearance/ModeWatcher.hpp"
#include "common/Result.hpp"
#include "common/TimerService.hpp"
#include "monitoring/BridgeReporter.hpp"
#include "monitoring/SystemStats.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace virerud::logger { class LoggerSync; }

namespace virerud::control {

struct MonitoringPeriods {
    std::chrono::milliseconds modePass = appearance::ModeWatcher::kPeriod;
    std::chrono::milliseconds resources = std::chrono::seconds(10);
};

class LaneMonitoring {
public:
    using Periods = MonitoringPeriods;

    struct Hooks {
        std::function<std::string()> darkModeWindow;             // read at every pass
        std::function<void(const std::string& mode)> showMode;   // display: this mode, current screen again
        std::function<Result<>(const nlohmann::json&)> sendLog;  // the bridge's log endpoint
        std::function<bool()> internetReachable;                 // the connectivity check
    };
    struct Paths {
        std::string procStat = "/proc/stat";
        std::string procMeminfo = "/proc/meminfo";
        std::string thermalZone;  // the board's thermal zone 0 "temp" file
    };

    // Takes the CPU baseline: build it when the process starts. The timer service must outlive it.
    LaneMonitoring(logger::LoggerSync& log, TimerService& timers, Hooks hooks, Paths paths, Periods periods = {});
    LaneMonitoring(const LaneMonitoring&) = delete;
    LaneMonitoring& operator=(const LaneMonitoring&) = delete;

    // The first pass right away, then one every 10 s.
    void StartModeWatcher();
    // "Logger server begin", then a resource record every 10 s.
    void StartResourceReports();
    // One indicator record; nothing is sent without network.
    void ReportIndicator(const lane::IndicatorLights& state) { reporter_.PushIndicator(state); }

private:
    logger::LoggerSync& log_;
    TimerService& timers_;
    const Periods periods_;
    monitoring::CpuUsage cpu_;
    monitoring::BridgeReporter reporter_;
    appearance::ModeWatcher modeWatcher_;

    // Last: cancelled, and a run in progress waited for, before the rest goes.
    TimerService::Timer modePasses_;
    TimerService::Timer resourceReports_;
};

}  // namespace virerud::control
