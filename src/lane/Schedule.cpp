/*
 * Each timer turn runs its duty inline or offers it to the I/O workers behind a per-row flag.
 */
#include "lane/Schedule.hpp"

namespace virerud::lane {

void Schedule::Start(PeriodicDuty duty) {
    Row& row = rows_.emplace_back();
    row.duty = std::move(duty);
    row.timer = loop_.Every(row.duty.period, [this, &row] { Turn(row); }, row.duty.first);
}

void Schedule::Turn(Row& row) {
    if (!row.duty.offloaded) {
        row.duty.run();
        return;
    }
    if (row.running->exchange(true)) return;  // the last run still goes: this turn is skipped
    const bool taken = io_([run = row.duty.run, running = row.running] {
        run();
        running->store(false);
    });
    // A refused task cannot clear the flag; left set, it would skip every later turn.
    if (!taken) row.running->store(false);
}

}  // namespace virerud::lane
