#include "control/CycleMonitor.hpp"
#include "control/TestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace virerud::control {
namespace {

using namespace std::chrono_literals;

struct MonitorFixture : ::testing::Test {
    logger::LoggerSync log{"CONTROL", true};
    std::atomic<bool> loop1{true};
    std::atomic<int> helps{0};
    CycleMonitor::Hooks hooks() {
        return {[this] { return loop1.load(); }, [this]() -> Result<> {
                    ++helps;
                    return {};
                }};
    }
    ManualLane manual;
};

TEST_F(MonitorFixture, OneAlarmPerMonitorWhileTheVehicleStays) {
    CycleMonitor monitor(log, manual.loop, manual.offload(), 1, hooks());
    monitor.Start();
    EXPECT_TRUE(monitor.IsRunning());
    manual.Advance(999ms);
    EXPECT_EQ(helps.load(), 0);
    manual.Advance(1ms);
    EXPECT_EQ(helps.load(), 1);
    manual.Advance(10s);
    EXPECT_EQ(helps.load(), 1);
    EXPECT_TRUE(monitor.IsRunning());
    monitor.Stop("finish");
    EXPECT_FALSE(monitor.IsRunning());
}

// A vehicle that backed off without a reset leaves its monitor to the alarm, which ends it: the
// stop of a later success and the next vehicle's start find no monitor running.
TEST_F(MonitorFixture, AlarmEndsTheMonitorOfAnEmptyLoop) {
    CycleMonitor monitor(log, manual.loop, manual.offload(), 1, hooks());
    ::testing::internal::CaptureStdout();
    monitor.Start();
    loop1 = false;
    manual.Advance(1s);
    ASSERT_TRUE(helps.load() == 1 && !monitor.IsRunning());
    loop1 = true;
    monitor.Stop("finish");
    monitor.Start();
    monitor.Stop("finish");
    const std::string logged = ::testing::internal::GetCapturedStdout();
    const auto at = [&](const std::string& line, std::size_t from = 0) { return logged.find(line, from); };
    const auto stopped = at("cycle monitor stopped because loop 1 no vehicle");
    ASSERT_NE(stopped, std::string::npos) << logged;
    EXPECT_LT(at("maximum cycle count monitor 1s reached. "), stopped);
    const auto warned = at("try to stop monitor, but there is no cycle monitor running", stopped);
    EXPECT_NE(warned, std::string::npos) << logged;
    EXPECT_EQ(at("regenerate"), std::string::npos) << logged;
    EXPECT_NE(at("cycle monitor stopped because finish", warned), std::string::npos) << logged;
}

TEST_F(MonitorFixture, EmptyLoopStopsAtOnceAndRestartRegenerates) {
    loop1 = false;
    CycleMonitor monitor(log, manual.loop, manual.offload(), 60, hooks());
    monitor.Start();
    EXPECT_FALSE(monitor.IsRunning());

    loop1 = true;
    monitor.Start();
    manual.Advance(59s);
    monitor.Start();  // replaces the first with "regenerate": its alarm never comes
    EXPECT_TRUE(monitor.IsRunning());
    manual.Advance(59s);
    EXPECT_EQ(helps.load(), 0);
    monitor.Stop("finish");
    EXPECT_FALSE(monitor.IsRunning());
    manual.Advance(120s);
    EXPECT_EQ(helps.load(), 0);
}

TEST_F(MonitorFixture, AStopThatArrivesAsTheMonitorEndsNeitherBlocksNorStopsTheNext) {
    CycleMonitor monitor(log, manual.loop, manual.offload(), 60, hooks());
    loop1 = false;
    monitor.Start();  // ends on its own: no vehicle
    monitor.Stop("finish");
    monitor.Stop("reset");
    EXPECT_FALSE(monitor.IsRunning());
    loop1 = true;
    monitor.Start();
    manual.Advance(5ms);
    ASSERT_TRUE(monitor.IsRunning()) << "a stale stop ended the next stay's monitor";
    monitor.Stop("finish");
    EXPECT_FALSE(monitor.IsRunning());
}

// The alarm's help request is handed off: the stay's end comes while it is still unanswered.
TEST_F(MonitorFixture, TheStaysEndDoesNotWaitForAnAlarmBeingRaised) {
    CycleMonitor monitor(log, manual.loop, manual.offload(), 0, hooks());
    monitor.Start();
    manual.loop.Advance(0s);  // the alarm is due: its request waits for a worker
    EXPECT_EQ(manual.queuedJobs(), 1u);
    monitor.Stop("finish");
    EXPECT_FALSE(monitor.IsRunning());
    manual.Settle();
    EXPECT_EQ(helps.load(), 1);
}

TEST_F(MonitorFixture, StopWithoutMonitorOnlyWarns) {
    CycleMonitor monitor(log, manual.loop, manual.offload(), 60, hooks());
    ::testing::internal::CaptureStdout();
    monitor.Stop("reset");
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("try to stop monitor, but there is no cycle monitor running"),
              std::string::npos);
}

}  // namespace
}  // namespace virerud::control
