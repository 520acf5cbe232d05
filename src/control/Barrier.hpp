#pragma once
// Decides what a vehicle arriving on or leaving a loop starts, when the barrier goes up or down,
// and when a barrier that does not reach its end position calls the operator.
//
// Its steps run on the lane's loop (a call from elsewhere is posted there) and its watchdogs are
// the loop's timers, ended by the inputs' changes; what waits on a peer (the reports, the
// operator's help) is handed to the I/O workers. A step of another area (a visit's start, the
// lane's reset) is an event of its own on the loop.

#include "control/HelpRequests.hpp"
#include "control/LaneSignals.hpp"
#include "lane/Co.hpp"
#include "lane/Core.hpp"
#include "lane/LaneLoop.hpp"
#include "lane/LifeCycleTracking.hpp"
#include "lib/logger/LoggerSync.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace virerud::control {

struct LaneState;

class Barrier {
public:
    // What the barrier area asks of the other areas and of the back end.
    struct Hooks {
        std::function<lane::Co<>()> startVisit;  // a vehicle settled on loop 1: its flow, on the loop
        std::function<void()> resetLane;         // on the loop: the visit ended, or never began
        std::function<void(const std::string& gateType, const std::string& trxId)> reportLeft;
        std::function<void(const std::string& trxId, const std::string& inDate)> memberLock;
    };

    Barrier(logger::LoggerSync& log, LaneState& lane, LaneSignals& signals, lane::LifeCycleTracking& tracking,
            HelpDesk& help, lane::Core& core, Hooks hooks);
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
    // A loop or limit-switch level changed (or a loop's override): ends the watches whose end
    // position was reached and sends a closing barrier back up over a vehicle on loop 2.
    void InputsChanged();

private:
    // The steps themselves, on the loop.
    void loop1Fall();
    void loop1Rise();
    void loop2Fall();
    void loop2Rise();
    void limitTopFall();
    void limitDownFall();
    void limitDownRise();
    void open();
    void close();
    void inputsChanged();
    void loop1Settled();
    void watchMove(bool opening);
    void watchOpenTooLong(std::int64_t maxOpenSeconds);
    // Hands blocking work to the I/O workers; `refused` runs on the loop when their queue is full.
    void offload(std::function<void()> job, std::function<void()> refused = {});
    void onLoop(void (Barrier::*step)());
    // Another area's step, as an event after this one; never refused for a full queue.
    void post(lane::LaneLoop::Task step);
    // A visit's start; the loop-1 claim it was started under ends with it.
    lane::Co<> visit(bool underClaim);
    lane::Co<> barrierDown(std::string trxId, std::string inDateLocal, bool member, bool finished);

    logger::LoggerSync& log_;
    LaneState& lane_;
    LaneSignals& signals_;
    lane::LifeCycleTracking& tracking_;
    HelpDesk& help_;
    lane::Core& core_;
    lane::LaneLoop& loop_;
    lane::Offload io_;
    Hooks hooks_;
    // The loop's alone.
    lane::LaneLoop::Timer loop1Settling_;  // a new arrival's settling time
    lane::LaneLoop::Timer moveDeadline_;   // the last command's end position not reached in time
    lane::LaneLoop::Timer openTooLong_;    // the barrier at the top longer than allowed
    enum class Move { None, Opening, Closing } move_ = Move::None;  // watched until its end position
    bool reopenWatch_ = false;  // a vehicle on loop 2 sends the closing barrier back up
    bool openTooLongWatch_ = false;
};

}  // namespace virerud::control
