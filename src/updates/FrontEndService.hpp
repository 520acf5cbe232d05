#pragma once
// The display front end: installed when it is not running, and updated at the time the
// operators schedule (gate parameters): the release is downloaded some minutes ahead, and at
// the scheduled minute the service restarts as soon as no vehicle stands on loop 1. The schedule
// is read in the board's local time.

#include "common/TimerService.hpp"
#include "updates/ServiceInstaller.hpp"

#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace virerud::updates {

struct FrontEndSchedule {
    std::string schedule;     // "2025-01-10 03:00"; empty: none
    int downloadMinutes = 60;  // how long before the schedule the download starts
    int restartDelaySeconds = 3;  // how long loop 1 must be free before the restart
};

// What the scheduler needs from the lane.
struct FrontEndLane {
    std::function<FrontEndSchedule()> schedule;      // read at every tick: properties may change it
    std::function<bool()> loop1Occupied;
    std::function<void()> standby;
    std::function<Result<>(const std::string& version)> recordVersion;  // both front-end versions
};

struct SchedulerTiming {
    std::chrono::milliseconds tick{10'000};
    std::chrono::milliseconds loopCheck{1'000};
    std::chrono::milliseconds afterRestart{5'000};
    int downloadAttempts = 6;  // a wrongly published digest must not hold the scheduler for ever
};

// Parses "year-month-day hours:minutes" as a local time.
std::optional<std::time_t> ParseLocalSchedule(const std::string& text);
std::string FormatLocalMinute(std::time_t t);

class FrontEndService {
public:
    FrontEndService(logger::LoggerSync& log, ServiceInstaller& installer, FrontEndLane lane, SchedulerTiming timing = {});
    ~FrontEndService();

    // Install: returns at once; when the service is not running, the installation runs as steps
    // on `timers` (which must outlive this service).
    void Install(TimerService& timers);
    // StartFEScheduler: a tick on `timers` (which must outlive this service) every tick period
    // until the service goes.
    void StartScheduler(TimerService& timers);

    // One tick of the scheduler at the given time (the timer calls it; tests too). A restart it
    // starts runs as steps on the timers given to StartScheduler.
    void Tick(std::stop_token st, std::time_t now);

private:
    // One step of the installation; the pause before the next, or nullopt when it is over.
    std::optional<std::chrono::milliseconds> InstallationStep();
    bool ScheduledDownload(std::stop_token st);
    enum class RestartStep { WaitFree, StaysFree, Restart, Standby };
    void StartRestart(int delaySeconds);
    // One step of the restart; the pause before the next, or nullopt when it is over.
    std::optional<std::chrono::milliseconds> NextRestartStep(RestartStep& step, std::chrono::milliseconds delay);

    logger::LoggerSync& log_;
    ServiceInstaller& installer_;
    FrontEndLane lane_;
    SchedulerTiming timing_;
    std::string lastDownload_;
    std::string lastRestart_;
    InstallSteps installation_;  // used by the installation's runs only
    TimerService* timers_ = nullptr;  // set by StartScheduler
    std::mutex restartMu_;
    // Last: cancelled, a run in progress stopped and waited for, before the rest goes.
    TimerService::Timer restarting_;  // guarded by restartMu_
    TimerService::Timer installing_;
    TimerService::Timer ticks_;
};

}  // namespace virerud::updates
