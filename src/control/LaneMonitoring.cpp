#include "control/LaneMonitoring.hpp"

#include "common/TaskGroup.hpp"
#include "lib/logger/LoggerSync.hpp"

namespace virerud::control {

namespace {
constexpr std::chrono::seconds kResourcePeriod{10};
}  // namespace

LaneMonitoring::LaneMonitoring(logger::LoggerSync& log, Hooks hooks, Paths paths)
    : log_(log),
      cpu_(paths.procStat),
      reporter_(log,
                monitoring::BridgeLinks{std::move(hooks.sendLog), std::move(hooks.internetReachable)},
                monitoring::BoardProbes(cpu_, paths.procMeminfo, paths.thermalZone)),
      modeWatcher_({std::move(hooks.darkModeWindow), std::move(hooks.showMode)}) {}

LaneMonitoring::~LaneMonitoring() {
    modeTask_ = {};
    resourceTask_ = {};
}

void LaneMonitoring::StartModeWatcher() {
    modeTask_ = std::jthread([this](std::stop_token st) {
        do {
            modeWatcher_.Pass();
        } while (SleepFor(st, appearance::ModeWatcher::kPeriod));
    });
}

void LaneMonitoring::StartResourceReports() {
    log_.Info("Logger server begin");
    resourceTask_ = std::jthread([this](std::stop_token st) {
        while (SleepFor(st, kResourcePeriod)) reporter_.ReportResources();
    });
}

}  // namespace virerud::control
