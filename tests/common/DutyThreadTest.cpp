#include "common/DutyThread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace virerud {
namespace {

using namespace std::chrono_literals;

// Each step names its pause; a long one is cut short by RunSoon, and nullopt ends the duty.
TEST(DutyThread, StepsTakeTheirOwnPausesUntilOneEndsTheDuty) {
    DutyThread duty;
    std::atomic<int> runs{0};
    std::promise<void> firstRan, ended;
    duty.Start("test-duty", 0ms, [&](std::stop_token) -> std::optional<DutyThread::Clock::duration> {
        const int n = ++runs;
        if (n == 1) {
            firstRan.set_value();
            return 1h;  // only RunSoon brings the next step
        }
        ended.set_value();
        return std::nullopt;
    });
    ASSERT_EQ(firstRan.get_future().wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(duty.Running());
    duty.RunSoon();
    ASSERT_EQ(ended.get_future().wait_for(2s), std::future_status::ready);
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (duty.Running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_FALSE(duty.Running());
    EXPECT_EQ(runs.load(), 2);
}

// Stopping never waits out a pause, and waits for a step in progress, which sees the stop.
TEST(DutyThread, StopEndsAPauseAtOnceAndWaitsForTheStepInProgress) {
    {
        DutyThread pausing;
        std::promise<void> ran;
        pausing.Start("test-duty", 0ms, [&](std::stop_token) -> std::optional<DutyThread::Clock::duration> {
            ran.set_value();
            return 1h;
        });
        ASSERT_EQ(ran.get_future().wait_for(2s), std::future_status::ready);
        const auto before = std::chrono::steady_clock::now();
        pausing.Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
        EXPECT_FALSE(pausing.Running());
    }
    DutyThread working;
    std::promise<void> inStep;
    std::atomic<bool> sawStop{false}, finished{false};
    working.Start("test-duty", 0ms, [&](std::stop_token st) -> std::optional<DutyThread::Clock::duration> {
        inStep.set_value();
        while (!st.stop_requested()) std::this_thread::yield();
        sawStop = true;
        finished = true;
        return 0ms;
    });
    ASSERT_EQ(inStep.get_future().wait_for(2s), std::future_status::ready);
    working.Stop();
    EXPECT_TRUE(finished.load()) << "Stop returned before the step it stopped";
    EXPECT_TRUE(sawStop.load());
}

// A new start replaces the duty: the old one stops first and never runs again.
TEST(DutyThread, StartReplacesTheDuty) {
    DutyThread duty;
    std::atomic<int> oldRuns{0};
    duty.Start("test-duty", 0ms, [&](std::stop_token) -> std::optional<DutyThread::Clock::duration> {
        ++oldRuns;
        return 1ms;
    });
    std::promise<void> newRan;
    duty.Start("test-duty", 0ms, [&](std::stop_token) -> std::optional<DutyThread::Clock::duration> {
        newRan.set_value();
        return std::nullopt;
    });
    const int before = oldRuns.load();
    ASSERT_EQ(newRan.get_future().wait_for(2s), std::future_status::ready);
    duty.Stop();
    EXPECT_EQ(oldRuns.load(), before);
    EXPECT_FALSE(duty.Running());
}

}  // namespace
}  // namespace virerud
