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

// Slow periodic duties share the one fixed thread, so their runs are strictly in order.
TEST(TimerService, RunsDutiesInDeadlineOrderNotTheOrderTheyWereSet) {
    TimerService timers(1);
    Record record;
    std::promise<void> last;
    const auto once = [&](std::string name, std::promise<void>* done = nullptr) {
        return [&record, name, done](std::stop_token) {
            record.Add(name);
            if (done) done->set_value();
            return false;
        };
    };
    auto c = timers.Every(5s, once("c", &last), 60ms);
    auto a = timers.Every(5s, once("a"), 10ms);
    auto b = timers.Every(5s, once("b"), 30ms);
    auto single = timers.After(1ms, [](std::stop_token) {});
    ASSERT_EQ(last.get_future().wait_for(2s), std::future_status::ready);
    EXPECT_EQ(record.Seen(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(single.Pending());  // a single run is over once it has fired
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
    TimerService timers;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> quick;
    auto slow = timers.After(0ms, [&](std::stop_token) { released.wait_for(2s); });
    auto fast = timers.After(10ms, [&](std::stop_token) { quick.set_value(); });
    EXPECT_EQ(quick.get_future().wait_for(1s), std::future_status::ready);
    release.set_value();
}

// At rest the lane's slow periodic duties share one thread; a timer that must keep its time
// brings the spare, which runs beside a slow duty and ends a little after the last such timer.
TEST(TimerService, SpareThreadRunsOnlyWhilePromptTimersAreSet) {
    TimerService timers(1, 100ms);
    auto report = timers.Every(5s, [](std::stop_token) { return true; });
    EXPECT_EQ(timers.threads(), 1u);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> slowStarted, watched;
    auto slow = timers.After(0ms, [&](std::stop_token) {
        slowStarted.set_value();
        released.wait_for(2s);
    });
    ASSERT_EQ(slowStarted.get_future().wait_for(1s), std::future_status::ready);
    auto watch = timers.Every(
        100ms, [&](std::stop_token) {
            watched.set_value();
            return false;
        },
        10ms);
    EXPECT_EQ(timers.threads(), 2u);
    EXPECT_EQ(watched.get_future().wait_for(1s), std::future_status::ready) << "held back by the slow duty";
    release.set_value();

    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (timers.threads() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(timers.threads(), 1u);
    EXPECT_TRUE(report.Pending());
}

// A sequence of slow steps (an installation, a card session's polls) takes its own pauses on the
// fixed thread; RunSoon cuts a pause short, also when asked from inside a run.
TEST(TimerService, StepsTakeTheirOwnPausesAndRunSoonCutsOneShort) {
    TimerService timers(1, 100ms);
    std::atomic<int> runs{0};
    std::promise<void> third;
    TimerService::Timer t;
    t = timers.Steps(0ms, [&](std::stop_token) -> std::optional<TimerService::Clock::duration> {
        const int n = ++runs;
        if (n == 2) t.RunSoon();
        if (n < 3) return 10s;
        third.set_value();
        return std::nullopt;
    });
    for (int i = 0; i < 200 && runs.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(runs.load(), 1);
    EXPECT_EQ(timers.threads(), 1u);
    t.RunSoon();
    ASSERT_EQ(third.get_future().wait_for(2s), std::future_status::ready);
    EXPECT_EQ(runs.load(), 3);
}

// Steps with no pause between them (an installation's checks before its first download) run
// in one turn: a duty that fell due meanwhile waits for the turn's end, and a cancel ends it.
TEST(TimerService, StepsWithoutPauseRunInOneTurn) {
    TimerService timers(1, 100ms);
    std::mutex mu;
    std::vector<std::string> order;
    auto note = [&](std::string what) {
        std::lock_guard lock(mu);
        order.push_back(std::move(what));
    };
    std::promise<void> set;
    std::shared_future<void> isSet = set.get_future().share();
    std::promise<void> otherRan;
    TimerService::Timer other;
    TimerService::Timer steps;
    int n = 0;
    steps = timers.Steps(0ms, [&](std::stop_token) -> std::optional<TimerService::Clock::duration> {
        isSet.wait();
        note("step " + std::to_string(++n));
        // Due before the next step would be, were that step queued again.
        if (n == 1)
            other = timers.Steps(0ms, [&](std::stop_token) -> std::optional<TimerService::Clock::duration> {
                note("other");
                otherRan.set_value();
                return std::nullopt;
            });
        if (n == 3) steps.Cancel();  // from inside the run: ends the turn
        return 0ms;
    });
    set.set_value();
    ASSERT_EQ(otherRan.get_future().wait_for(2s), std::future_status::ready);
    std::lock_guard lock(mu);
    EXPECT_EQ(order, (std::vector<std::string>{"step 1", "step 2", "step 3", "other"}));
}

}  // namespace
}  // namespace virerud
