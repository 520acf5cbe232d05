#pragma once
// The lane's periodic duties, each a row of one table with its rate, run from the loop's
// timers. A duty that waits on a peer or a file runs on the I/O workers, one run at a time: a
// turn that comes while the last run is still going is skipped, so a slow peer never piles runs
// up, and the loop's timer keeps its rate whatever the run costs.

#include "lane/LaneLoop.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string_view>

namespace virerud::lane {

struct PeriodicDuty {
    std::string_view name;
    std::chrono::milliseconds period;
    std::chrono::milliseconds first;  // the first run, after the duty starts
    bool offloaded;                   // runs on the I/O workers instead of the loop
    std::function<void()> run;
};

class Schedule {
public:
    Schedule(LaneLoop& loop, Offload io) : loop_(loop), io_(std::move(io)) {}
    Schedule(const Schedule&) = delete;
    Schedule& operator=(const Schedule&) = delete;

    // Starts the duty's timer; the owner's I/O work must end before the schedule goes.
    void Start(PeriodicDuty duty);

private:
    struct Row {
        PeriodicDuty duty;
        std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
        LaneLoop::Timer timer;
    };
    void Turn(Row& row);

    LaneLoop& loop_;
    Offload io_;
    std::list<Row> rows_;  // stable addresses for the timers' callbacks
};

}  // namespace virerud::lane
