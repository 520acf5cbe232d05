#pragma once
// Decides what the lane reports beside the driver's flow: the display's light/dark mode, followed
// every 10 s, and the records to the operators' monitoring bridge (indicators whenever the
// sampler reports them, resources every 10 s). Both periodic passes are rows of the lane's
// table of periodic duties (Controller), run on its I/O workers.

#include "appearance/ModeWatcher.hpp"
#include "common/Result.hpp"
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

    // Takes the CPU baseline: build it when the process starts.
    LaneMonitoring(logger::LoggerSync& log, Hooks hooks, Paths paths);
    LaneMonitoring(const LaneMonitoring&) = delete;
    LaneMonitoring& operator=(const LaneMonitoring&) = delete;

    // One pass of the mode watcher: the display told when the mode changed. One run at a time.
    void ModePass() { modeWatcher_.Pass(); }
    // One resource record to the bridge; nothing is sent without network. One run at a time.
    void ReportResources() { reporter_.ReportResources(); }
    // One indicator record; nothing is sent without network.
    void ReportIndicator(const lane::IndicatorLights& state) { reporter_.PushIndicator(state); }

private:
    monitoring::CpuUsage cpu_;
    monitoring::BridgeReporter reporter_;
    appearance::ModeWatcher modeWatcher_;
};

}  // namespace virerud::control
