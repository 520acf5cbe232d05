#pragma once
// Decides what the lane reports beside the driver's flow: the display's light/dark mode, followed
// every 10 s, and the records to the operators' monitoring bridge (indicators on every change of
// the inputs, resources every 10 s).

#include "appearance/ModeWatcher.hpp"
#include "common/Result.hpp"
#include "monitoring/BridgeReporter.hpp"
#include "monitoring/SystemStats.hpp"

#include <functional>
#include <string>
#include <thread>

namespace virerud::logger { class LoggerSync; }

namespace virerud::control {

class LaneMonitoring {
public:
    struct Hooks {
        std::function<std::string()> darkModeWindow;                 // read at every pass
        std::function<void(const std::string& mode)> showMode;       // display: this mode, current screen again
        std::function<Result<>(const nlohmann::json&)> sendLog;      // the bridge's log endpoint
        std::function<bool()> internetReachable;                     // the connectivity check
    };
    struct Paths {
        std::string procStat = "/proc/stat";
        std::string procMeminfo = "/proc/meminfo";
        std::string thermalZone;  // the board's thermal zone 0 "temp" file
    };

    // Takes the CPU baseline: build it when the process starts.
    LaneMonitoring(logger::LoggerSync& log, Hooks hooks, Paths paths);
    ~LaneMonitoring();
    LaneMonitoring(const LaneMonitoring&) = delete;
    LaneMonitoring& operator=(const LaneMonitoring&) = delete;

    // The first pass right away, then one every 10 s.
    void StartModeWatcher();
    // "Logger server begin", then a resource record every 10 s.
    void StartResourceReports();
    // One indicator record; nothing is sent without network.
    void ReportIndicator(const monitoring::IndicatorState& state) { reporter_.PushIndicator(state); }

private:
    logger::LoggerSync& log_;
    monitoring::CpuUsage cpu_;
    monitoring::BridgeReporter reporter_;
    appearance::ModeWatcher modeWatcher_;
    std::jthread modeTask_;
    std::jthread resourceTask_;
};

}  // namespace virerud::control
