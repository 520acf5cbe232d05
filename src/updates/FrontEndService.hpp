#pragma once
// The display front end: installed when it is not running, and updated at the time the
// operators schedule (gate parameters): the release is downloaded some minutes ahead, and at
// the scheduled minute the service restarts as soon as no vehicle stands on loop 1. The schedule
// is read in the board's local time.

#include "common/DutyThread.hpp"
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
    // Both front-end versions into the version file: nullopt when it could not be read (nothing
    // is written), otherwise the write's outcome.
    std::function<std::optional<Result<>>(const std::string& version)> recordVersion;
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
    // on a thread of its own.
    void Install();
    // StartFEScheduler: a tick on the scheduler's own thread every tick period until the service
    // goes. Its downloads and restarts take as long as they take without holding any timer of
    // the lane.
    void StartScheduler();

    // One tick of the scheduler at the given time (its thread calls it; tests too). A restart it
    // starts runs as steps on a thread of its own.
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
    std::mutex restartMu_;
    // Last: stopped, a step in progress waited for, before the rest goes.
    DutyThread restarting_;  // guarded by restartMu_
    DutyThread installing_;
    DutyThread ticks_;
};

}  // namespace virerud::updates
