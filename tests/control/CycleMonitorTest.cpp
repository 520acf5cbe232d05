#include "control/CycleMonitor.hpp"
#include "control/TestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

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
    TimerService timers;  // last: alarms still running end before the state they count in
};

TEST_F(MonitorFixture, OneAlarmPerMonitorWhileTheVehicleStays) {
    CycleMonitor monitor(log, timers, 1, hooks());
    monitor.Start();
    EXPECT_TRUE(monitor.IsRunning());
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(helps.load(), 1);
    EXPECT_TRUE(monitor.IsRunning());
    monitor.Stop("finish");
    EXPECT_TRUE(Eventually([&] { return !monitor.IsRunning(); }));
}

// A vehicle that backed off without a reset leaves its monitor to the alarm, which ends it: the
// stop of a later success and the next vehicle's start find no monitor running.
TEST_F(MonitorFixture, AlarmEndsTheMonitorOfAnEmptyLoop) {
    CycleMonitor monitor(log, timers, 1, hooks());
    ::testing::internal::CaptureStdout();
    monitor.Start();
    loop1 = false;
    ASSERT_TRUE(Eventually([&] { return helps.load() == 1 && !monitor.IsRunning(); }));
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
    CycleMonitor monitor(log, timers, 60, hooks());
    monitor.Start();
    EXPECT_TRUE(Eventually([&] { return !monitor.IsRunning(); }));

    loop1 = true;
    monitor.Start();
    monitor.Start();  // replaces the first with "regenerate"
    EXPECT_TRUE(monitor.IsRunning());
    monitor.Stop("finish");
    EXPECT_TRUE(Eventually([&] { return !monitor.IsRunning(); }));
    EXPECT_EQ(helps.load(), 0);
}

TEST_F(MonitorFixture, AStopThatArrivesAsTheMonitorEndsNeitherBlocksNorStopsTheNext) {
    CycleMonitor monitor(log, timers, 60, hooks());
    for (int i = 0; i < 50; ++i) {
        loop1 = false;
        monitor.Start();  // ends on its own: no vehicle
        monitor.Stop("finish");  // may reach it while it is ending
        monitor.Stop("reset");
        ASSERT_TRUE(Eventually([&] { return !monitor.IsRunning(); })) << i;
        loop1 = true;
        const auto started = std::chrono::steady_clock::now();
        monitor.Start();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms) << i;
        std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(monitor.IsRunning()) << "a stale stop ended the next stay's monitor, round " << i;
        monitor.Stop("finish");
        ASSERT_TRUE(Eventually([&] { return !monitor.IsRunning(); })) << i;
    }
}

TEST_F(MonitorFixture, TheStaysEndDoesNotWaitForAnAlarmBeingRaised) {
    std::promise<void> asking;
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    CycleMonitor monitor(log, timers, 0, {[] { return true; }, [&asking, answered]() -> Result<> {
                                              asking.set_value();
                                              answered.wait();
                                              return {};
                                          }});
    monitor.Start();
    ASSERT_EQ(asking.get_future().wait_for(2s), std::future_status::ready);
    const auto stopping = std::chrono::steady_clock::now();
    monitor.Stop("finish");
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 500ms);
    EXPECT_FALSE(monitor.IsRunning());
    answer.set_value();
}

TEST_F(MonitorFixture, StopWithoutMonitorOnlyWarns) {
    CycleMonitor monitor(log, timers, 60, hooks());
    ::testing::internal::CaptureStdout();
    monitor.Stop("reset");
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("try to stop monitor, but there is no cycle monitor running"),
              std::string::npos);
}

}  // namespace
}  // namespace virerud::control
