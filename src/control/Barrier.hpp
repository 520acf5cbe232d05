#pragma once
// Decides what a vehicle arriving on or leaving a loop starts, when the barrier goes up or down,
// and when a barrier that does not reach its end position calls the operator.

#include "common/TaskGroup.hpp"
#include "common/TimerService.hpp"
#include "control/HelpRequests.hpp"
#include "control/LaneSignals.hpp"
#include "lane/LifeCycleTracking.hpp"
#include "lib/logger/LoggerSync.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

namespace virerud::control {

struct LaneState;

class Barrier {
public:
    // What the barrier area asks of the other areas and of the back end.
    struct Hooks {
        std::function<void()> startVisit;  // a vehicle settled on loop 1
        std::function<void()> resetLane;   // the vehicle backed off loop 1 without a visit
        std::function<void(const std::string& gateType, const std::string& trxId)> reportLeft;
        std::function<void(const std::string& trxId, const std::string& inDate)> memberLock;
    };

    Barrier(logger::LoggerSync& log, LaneState& lane, LaneSignals& signals, lane::LifeCycleTracking& tracking,
            HelpDesk& help, TimerService& timers, TaskGroup& tasks, Hooks hooks);
    Barrier(const Barrier&) = delete;
    Barrier& operator=(const Barrier&) = delete;

    // Edges of the loops and limit switches (fall = becomes active).
    void Loop1Fall();
    void Loop1Rise();
    void Loop2Fall();
    void Loop2Rise();
    void LimitTopFall();
    void LimitDownFall();
    void LimitDownRise();

    // Barrier commands, each watched until its end position.
    void Open();
    void Close();


private:
    void loop1Settled();
    void watchMove(bool opening, std::chrono::steady_clock::time_point commanded);
    void watchOpenTooLong(std::int64_t maxOpenSeconds);

    logger::LoggerSync& log_;
    LaneState& lane_;
    LaneSignals& signals_;
    lane::LifeCycleTracking& tracking_;
    HelpDesk& help_;
    TimerService& timers_;
    TaskGroup& tasks_;
    Hooks hooks_;
    std::mutex mu_;
    TimerService::Timer loop1Settling_;     // guarded by mu_; a new arrival's settling time
    TimerService::Timer moveWatch_;         // guarded by mu_; the last command's end position
    TimerService::Timer reopenWatch_;       // guarded by mu_; a vehicle under the closing barrier
    TimerService::Timer openTooLongWatch_;  // guarded by mu_
};

}  // namespace virerud::control
