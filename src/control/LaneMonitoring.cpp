#include "control/LaneMonitoring.hpp"

#include "lib/logger/LoggerSync.hpp"

namespace virerud::control {

LaneMonitoring::LaneMonitoring(logger::LoggerSync& log, Hooks hooks, Paths paths)
    : cpu_(paths.procStat),
      reporter_(log, monitoring::BridgeLinks{std::move(hooks.sendLog), std::move(hooks.internetReachable)},
                monitoring::BoardProbes(cpu_, paths.procMeminfo, paths.thermalZone)),
      modeWatcher_({std::move(hooks.darkModeWindow), std::move(hooks.showMode)}) {}

}  // namespace virerud::control
