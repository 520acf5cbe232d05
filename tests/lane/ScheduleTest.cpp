#include "lane/Schedule.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace virerud::lane {
namespace {

using namespace std::chrono_literals;

// A row on the loop runs on every turn; a row on the workers runs one at a time, a turn that
// finds its last run still going is skipped, and the timer keeps its rate meanwhile.
TEST(ScheduleTest, RowsKeepTheirRatesAndASlowOffloadedRunSkipsTurnsInsteadOfPilingUp) {
    LaneLoop loop(LaneLoop::kManual);
    std::vector<std::function<void()>> io;
    Schedule schedule(loop, [&](std::function<void()> job) {
        io.push_back(std::move(job));
        return true;
    });
    int pings = 0, reports = 0;
    schedule.Start({"ping", 250ms, 0ms, false, [&] { ++pings; }});
    schedule.Start({"report", 1s, 1s, true, [&] { ++reports; }});
    loop.Advance(0ms);
    EXPECT_EQ(pings, 1);
    loop.Advance(1s);
    EXPECT_EQ(pings, 5);
    ASSERT_EQ(io.size(), 1u);  // the first report, waiting for a worker
    loop.Advance(3s);          // its peer hangs: three turns skipped
    EXPECT_EQ(io.size(), 1u);
    EXPECT_EQ(pings, 17);
    io.front()();
    io.clear();
    EXPECT_EQ(reports, 1);
    loop.Advance(1s);
    EXPECT_EQ(io.size(), 1u);  // the next turn runs again
}

}  // namespace
}  // namespace virerud::lane
