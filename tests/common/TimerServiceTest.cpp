#include "common/TimerService.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace virerud {
namespace {

using namespace std::chrono_literals;

// What ran, in order, from any of the service's threads.
struct Record {
    void Add(const std::string& what) {
        std::lock_guard lock(mu);
        seen.push_back(what);
    }
    std::vector<std::string> Seen() {
        std::lock_guard lock(mu);
        return seen;
    }
    std::mutex mu;
    std::vector<std::string> seen;
};

TEST(TimerService, RunsDutiesInDeadlineOrderNotTheOrderTheyWereSet) {
    TimerService timers(1);
    Record record;
    std::promise<void> last;
    auto c = timers.After(60ms, [&](std::stop_token) {
        record.Add("c");
        last.set_value();
    });
    auto a = timers.After(10ms, [&](std::stop_token) { record.Add("a"); });
    auto b = timers.After(30ms, [&](std::stop_token) { record.Add("b"); });
    ASSERT_EQ(last.get_future().wait_for(2s), std::future_status::ready);
    EXPECT_EQ(record.Seen(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(a.Pending());  // a single run is over once it has fired
}

TEST(TimerService, PeriodicDutyRepeatsUntilItReturnsFalse) {
    TimerService timers;
    std::atomic<int> runs{0};
    std::promise<void> done;
    auto t = timers.Every(5ms, [&](std::stop_token) {
        if (++runs < 3) return true;
        done.set_value();
        return false;
    });
    ASSERT_EQ(done.get_future().wait_for(2s), std::future_status::ready);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(runs.load(), 3);
    EXPECT_FALSE(t.Pending());
}

TEST(TimerService, CancelledOrDroppedTimersNeverRun) {
    TimerService timers;
    std::atomic<int> runs{0};
    auto cancelled = timers.After(20ms, [&](std::stop_token) { ++runs; });
    auto periodic = timers.Every(20ms, [&](std::stop_token) { return ++runs > 0; });
    { auto dropped = timers.After(20ms, [&](std::stop_token) { ++runs; }); }
    EXPECT_TRUE(cancelled.Pending());
    cancelled.Cancel();
    periodic.Cancel();
    EXPECT_FALSE(cancelled.Pending());
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(runs.load(), 0);
}

// The worker sleeps towards the earliest deadline; cancelling that timer and setting another
// wakes it while the deadline it slept towards is gone (AddressSanitizer sees any use of it).
TEST(TimerService, CancellingTheDeadlineBeingWaitedForThenSettingAnother) {
    TimerService timers(1);
    std::promise<void> ran;
    auto far = timers.After(10s, [](std::stop_token) {});
    std::this_thread::sleep_for(20ms);  // the worker is waiting for far's deadline
    far.Cancel();
    auto near = timers.After(5ms, [&](std::stop_token) { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(2s), std::future_status::ready);
}

TEST(TimerService, CancelWhileFiringStopsTheRunAndWaitsForIt) {
    TimerService timers;
    std::promise<void> started;
    std::atomic<bool> finished{false};
    auto t = timers.After(0ms, [&](std::stop_token st) {
        started.set_value();
        while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(20ms);  // still busy after the stop was asked
        finished = true;
    });
    ASSERT_EQ(started.get_future().wait_for(2s), std::future_status::ready);
    t.Cancel();
    EXPECT_TRUE(finished.load());  // Cancel returned only after the run did
}

TEST(TimerService, ADutyMayCancelItsOwnTimerWithoutDeadlock) {
    TimerService timers;
    std::atomic<int> runs{0};
    TimerService::Timer t;
    std::mutex handle;
    std::promise<void> done;
    {
        std::lock_guard lock(handle);
        t = timers.Every(2ms, [&](std::stop_token) {
            ++runs;
            std::lock_guard inside(handle);
            t.Cancel();
            done.set_value();
            return true;
        });
    }
    ASSERT_EQ(done.get_future().wait_for(2s), std::future_status::ready);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runs.load(), 1);
}

TEST(TimerService, ReplacingATimerUnderALockItsRunWaitsForDoesNotDeadlock) {
    TimerService timers;
    std::mutex mu;
    TimerService::Timer t;
    std::promise<void> inside;
    std::promise<void> replaced;
    {
        std::lock_guard lock(mu);
        t = timers.After(0ms, [&](std::stop_token) {
            inside.set_value();
            std::lock_guard wait(mu);  // the replacing side holds it
        });
    }
    ASSERT_EQ(inside.get_future().wait_for(2s), std::future_status::ready);
    {
        // A replacement that waited for the old run here would never get the lock back.
        std::lock_guard lock(mu);
        t = timers.After(0ms, [&](std::stop_token) { replaced.set_value(); });
    }
    EXPECT_EQ(replaced.get_future().wait_for(2s), std::future_status::ready);
}

TEST(TimerService, ASlowDutyDoesNotHoldBackAnotherDeadline) {
    TimerService timers(2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> quick;
    auto slow = timers.After(0ms, [&](std::stop_token) { released.wait_for(2s); });
    auto fast = timers.After(10ms, [&](std::stop_token) { quick.set_value(); });
    EXPECT_EQ(quick.get_future().wait_for(1s), std::future_status::ready);
    release.set_value();
}

}  // namespace
}  // namespace virerud
