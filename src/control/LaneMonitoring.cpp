/*
 * Wires the display-mode watcher and the bridge reporter to their hooks and runs both as periodic
 * timers. Construction starts neither; each start method stores its timer in a member, which keeps
 * the job tied to this object's life.
 */
#include "control/LaneMonitoring.hpp"

#include "lib/logger/LoggerSync.hpp"

namespace virerud::control {

// The reporter's probes use cpu_, so cpu_ has to stay declared before reporter_ in the class.
LaneMonitoring::LaneMonitoring(logger::LoggerSync& log, TimerService& timers, Hooks hooks, Paths paths,
                               Periods periods)
    : log_(log),
      timers_(timers),
      periods_(periods),
      cpu_(paths.procStat),
      reporter_(log, monitoring::BridgeLinks{std::move(hooks.sendLog), std::move(hooks.internetReachable)},
                monitoring::BoardProbes(cpu_, paths.procMeminfo, paths.thermalZone)),
      modeWatcher_({std::move(hooks.darkModeWindow), std::move(hooks.showMode)}) {}

void LaneMonitoring::StartModeWatcher() {
    modePasses_ = timers_.Every(
        periods_.modePass,
        [this](std::stop_token) {
            modeWatcher_.Pass();
            return true;
        },
        std::chrono::milliseconds(0));
}

void LaneMonitoring::StartResourceReports() {
    log_.Info("Logger server begin");
    resourceReports_ = timers_.Every(periods_.resources, [this](std::stop_token) {
        reporter_.ReportResources();
        return true;
    });
}

}  // namespace virerud::control
