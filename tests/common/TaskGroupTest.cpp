#include "common/Eventually.hpp"
#include "common/TaskGroup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace virerud {
namespace {

using namespace std::chrono_literals;

using testing::Eventually;

// Tasks held until the test lets them go.
struct Gate {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
};

// Up to the limit a task never waits for another; beyond it tasks wait, and are taken in the
// order they were started.
TEST(TaskGroup, BusyTasksDoNotHoldBackNewOnesUpToTheLimitThenQueueInOrder) {
    for (std::size_t limit : {1u, 3u}) {
        SCOPED_TRACE(limit);
        TaskGroup group(TaskLimits{.workers = limit, .idleEnd = 5s});
        Gate gate;
        std::atomic<std::size_t> started{0};
        std::mutex mu;
        std::vector<int> order;
        for (std::size_t i = 0; i < limit; ++i) group.Start([&, released = gate.released] {
                ++started;
                released.wait();
            });
        for (int i = 0; i < 4; ++i) group.Start([&, i] {
                std::lock_guard lock(mu);
                order.push_back(i);
            });
        ASSERT_TRUE(Eventually([&] { return started.load() == limit; }));
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(group.workers(), limit);
        EXPECT_EQ(group.running(), limit + 4);  // the waiting ones count as unfinished
        {
            std::lock_guard lock(mu);
            EXPECT_TRUE(order.empty());
        }
        gate.release.set_value();
        ASSERT_TRUE(Eventually([&] { return group.running() == 0; }));
        std::lock_guard lock(mu);
        if (limit == 1) EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
        else EXPECT_EQ(order.size(), 4u);
    }
}

// Finished workers take the next tasks instead of new threads, and end after the idle time: a
// group at rest keeps no thread.
TEST(TaskGroup, TryStartRefusesOnceEveryWorkerIsBusyAndTheQueueIsFull) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> ran{0};
    TaskGroup group(TaskLimits{.workers = 2, .queueLimit = 1});
    const auto blocked = [&] {
        released.wait();
        ++ran;
    };
    EXPECT_TRUE(group.TryStart(blocked));
    EXPECT_TRUE(group.TryStart(blocked));
    EXPECT_TRUE(group.TryStart(blocked));   // waits for a worker
    EXPECT_FALSE(group.TryStart(blocked));  // nowhere left to wait
    release.set_value();
    group.StopAndJoin();
    EXPECT_EQ(ran.load(), 3);
    EXPECT_TRUE(group.TryStart([&] { ++ran; }));
    group.StopAndJoin();
    EXPECT_EQ(ran.load(), 4);
}

TEST(TaskGroup, IdleWorkersAreReusedThenEnd) {
    TaskGroup group(TaskLimits{.workers = 4, .idleEnd = 150ms});
    std::mutex mu;
    std::vector<std::thread::id> ids;
    for (int i = 0; i < 20; ++i) {
        group.Start([&] {
            std::lock_guard lock(mu);
            ids.push_back(std::this_thread::get_id());
        });
        ASSERT_TRUE(Eventually([&] { return group.running() == 0; }));
    }
    EXPECT_EQ(group.workers(), 1u);
    {
        std::lock_guard lock(mu);
        for (const auto& id : ids) EXPECT_EQ(id, ids.front());
    }
    EXPECT_TRUE(Eventually([&] { return group.workers() == 0; }));
    // A task after the workers ended starts a fresh one.
    std::promise<void> ran;
    group.Start([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(2s), std::future_status::ready);
}

// Stopping asks running tasks to stop, runs the waiting ones with their stop requested, and waits
// for all of them; the group takes tasks again afterwards.
TEST(TaskGroup, StopAndJoinStopsRunningTasksAndFinishesWaitingOnes) {
    TaskGroup group(TaskLimits{.workers = 1, .idleEnd = 5s});
    std::atomic<bool> firstSawStop{false}, secondSawStop{false};
    std::atomic<bool> started{false};
    group.Start([&](std::stop_token st) {
        started = true;
        SleepFor(st, std::chrono::hours(1));
        firstSawStop = st.stop_requested();
    });
    group.Start([&](std::stop_token st) { secondSawStop = st.stop_requested(); });
    ASSERT_TRUE(Eventually([&] { return started.load(); }));
    group.StopAndJoin();
    EXPECT_TRUE(firstSawStop.load());
    EXPECT_TRUE(secondSawStop.load());
    EXPECT_EQ(group.running(), 0u);
    EXPECT_EQ(group.workers(), 0u);

    std::promise<bool> fresh;
    group.Start([&](std::stop_token st) { fresh.set_value(st.stop_requested()); });
    auto f = fresh.get_future();
    ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(f.get());
}

// A task that stops its own group waits for the other tasks but not for itself.
TEST(TaskGroup, StopFromInsideATaskWaitsForTheOthersOnly) {
    auto group = std::make_unique<TaskGroup>(TaskLimits{.workers = 2, .idleEnd = 5s});
    std::atomic<bool> otherStopped{false};
    std::atomic<bool> otherStarted{false};
    std::promise<bool> stoppedFromInside;
    group->Start([&](std::stop_token st) {
        otherStarted = true;
        SleepFor(st, std::chrono::hours(1));
        otherStopped = true;
    });
    ASSERT_TRUE(Eventually([&] { return otherStarted.load(); }));
    group->Start([&] {
        group->StopAndJoin();
        stoppedFromInside.set_value(otherStopped.load());
    });
    auto f = stoppedFromInside.get_future();
    ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(f.get());
    group.reset();
}

}  // namespace
}  // namespace virerud
