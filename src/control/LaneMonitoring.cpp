#include "control/LaneMonitoring.hpp"
#include "common/ThreadName.hpp"

#include "lib/logger/LoggerSync.hpp"

namespace virerud::control {

LaneMonitoring::LaneMonitoring(logger::LoggerSync& log, Hooks hooks, Paths paths, Periods periods)
    : log_(log),
      periods_(periods),
      cpu_(paths.procStat),
      reporter_(log, monitoring::BridgeLinks{std::move(hooks.sendLog), std::move(hooks.internetReachable)},
                monitoring::BoardProbes(cpu_, paths.procMeminfo, paths.thermalZone)),
      modeWatcher_({std::move(hooks.darkModeWindow), std::move(hooks.showMode)}) {}

LaneMonitoring::~LaneMonitoring() { ticker_ = {}; }

void LaneMonitoring::StartModeWatcher() { Schedule(nextModePass_, Clock::now()); }

void LaneMonitoring::StartResourceReports() {
    log_.Info("Logger server begin");
    Schedule(nextResourceReport_, Clock::now() + periods_.resources);
}

void LaneMonitoring::Schedule(std::optional<Clock::time_point>& duty, Clock::time_point when) {
    {
        std::scoped_lock lock(mutex_);
        duty = when;
        ++schedules_;
        if (!ticker_.joinable()) ticker_ = std::jthread([this](std::stop_token st) {
            NameThisThread("monitoring");
            Run(st);
        });
    }
    wake_.notify_all();
}

namespace {

// Books a duty's next turn one period after the turn it was due, or a period from now when it
// fell that far behind. True when it was due.
bool TakeTurn(std::optional<std::chrono::steady_clock::time_point>& next, std::chrono::steady_clock::time_point now,
              std::chrono::milliseconds period) {
    if (!next || *next > now) return false;
    *next += period;
    if (*next <= now) *next = now + period;
    return true;
}

}  // namespace

// Sleeps until the earliest duty is due or a duty is added, and runs what is due without the lock.
void LaneMonitoring::Run(std::stop_token st) {
    std::unique_lock lock(mutex_);
    while (!st.stop_requested()) {
        auto due = Clock::time_point::max();
        for (const auto& next : {nextModePass_, nextResourceReport_})
            if (next && *next < due) due = *next;
        const std::uint64_t seen = schedules_;
        const auto added = [&] { return schedules_ != seen; };
        if (due == Clock::time_point::max()) wake_.wait(lock, st, added);
        else wake_.wait_until(lock, st, due, added);
        if (st.stop_requested()) return;
        const auto now = Clock::now();
        const bool modeDue = TakeTurn(nextModePass_, now, periods_.modePass);
        const bool resourcesDue = TakeTurn(nextResourceReport_, now, periods_.resources);
        if (!modeDue && !resourcesDue) continue;
        lock.unlock();
        if (modeDue) modeWatcher_.Pass();
        if (resourcesDue) reporter_.ReportResources();
        lock.lock();
    }
}

}  // namespace virerud::control
