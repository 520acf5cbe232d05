/*
 * Exercises LaneLoop's timers and event queue. Five tests build it with kManual: nothing runs
 * until the test calls RunPending or Advance, and the callbacks then run inside that call, so the
 * locals they change can be checked right after it. The last two use a loop with a thread of its
 * own and wait on promises before they compare results.
 */
#include "lane/LaneLoop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace virerud::lane {
namespace {

using namespace std::chrono_literals;

TEST(LaneLoopTest, TimersRunInDueOrderOnTheManualClockAndACancelledOneNever) {
    LaneLoop loop(LaneLoop::kManual);
    const auto start = loop.Now();
    std::vector<std::string> ran;
    auto late = loop.After(300ms, [&] { ran.push_back("late at " + std::to_string((loop.Now() - start) / 1ms)); });
    auto early = loop.After(100ms, [&] { ran.push_back("early at " + std::to_string((loop.Now() - start) / 1ms)); });
    auto cancelled = loop.After(200ms, [&] { ran.push_back("cancelled"); });
    int ticks = 0;
    auto every = loop.Every(150ms, [&] { ++ticks; }, 150ms);
    cancelled.Cancel();
    loop.Advance(99ms);
    EXPECT_TRUE(ran.empty());
    loop.Advance(1ms);
    EXPECT_EQ(ran, (std::vector<std::string>{"early at 100"}));
    EXPECT_TRUE(late.Pending());
    EXPECT_FALSE(early.Pending());
    // Moves the clock from 100 to 600 in one call, yet the late timer must read 300 and not 600:
    // the clock stops at each due time on the way. The tick due at exactly 600 is included.
    loop.Advance(500ms);
    EXPECT_EQ(ran, (std::vector<std::string>{"early at 100", "late at 300"}));
    EXPECT_EQ(ticks, 4);  // 150, 300, 450, 600
    every = {};           // dropping the handle ends it
    loop.Advance(1s);
    EXPECT_EQ(ticks, 4);
}

TEST(LaneLoopTest, ATimerSetByAnEventAndAnEventPostedByATimerRunInTheSameAdvance) {
    LaneLoop loop(LaneLoop::kManual);
    LaneLoop::Timer pulseEnd;
    std::vector<std::string> ran;
    ASSERT_TRUE(loop.Post([&] {
        ran.push_back("pulse");
        pulseEnd = loop.After(500ms, [&] {
            ran.push_back("pulse end");
            (void)loop.Post([&] { ran.push_back("after"); });
        });
    }));
    EXPECT_EQ(loop.RunPending(), 1u);
    // Set at time 0, the timer is due at exactly 500. No RunPending follows, so Advance itself
    // must also run the event which the timer posts.
    loop.Advance(500ms);
    EXPECT_EQ(ran, (std::vector<std::string>{"pulse", "pulse end", "after"}));
}

TEST(LaneLoopTest, AFullQueueRefusesEventsAndCountsThem) {
    LaneLoop loop(LaneLoop::kManual, 2);
    int ran = 0;
    EXPECT_TRUE(loop.Post([&] { ++ran; }));
    EXPECT_TRUE(loop.Post([&] { ++ran; }));
    EXPECT_FALSE(loop.Post([&] { ++ran; }));
    EXPECT_EQ(loop.refused(), 1u);
    loop.RunPending();
    EXPECT_EQ(ran, 2);
    EXPECT_TRUE(loop.Post([&] { ++ran; }));
}

TEST(LaneLoopTest, AnAnswerForAVisitThatMovedOnIsDropped) {
    LaneLoop loop(LaneLoop::kManual);
    std::uint64_t visit = 7;
    loop.SetVisitSource([&] { return visit; });
    std::vector<std::string> ran;
    (void)loop.PostForVisit(7, [&] { ran.push_back("for 7, still 7"); });
    // Both answers name visit 7 and both are posted while it is 7; only the value at their turn
    // tells them apart.
    loop.RunPending();
    (void)loop.PostForVisit(7, [&] { ran.push_back("for 7, now 8"); });
    visit = 8;  // the lane reset before the answer's turn came
    loop.RunPending();
    EXPECT_EQ(ran, (std::vector<std::string>{"for 7, still 7"}));
}

TEST(LaneLoopTest, DispatchRunsInlineOnTheLoopAndPostsFromOtherThreads) {
    LaneLoop loop(LaneLoop::kManual);
    std::vector<std::string> ran;
    (void)loop.Dispatch([&] { ran.push_back("posted"); });
    // The test's thread does not count as the loop's until RunPending is running, so the call
    // above was queued.
    EXPECT_TRUE(ran.empty());
    (void)loop.Post([&] {
        (void)loop.Dispatch([&] { ran.push_back("inline"); });
        // Had the nested Dispatch been queued, this entry would come before "inline".
        ran.push_back("after inline");
    });
    loop.RunPending();
    EXPECT_EQ(ran, (std::vector<std::string>{"posted", "inline", "after inline"}));
}

TEST(LaneLoopTest, TheThreadedLoopRunsEventsInOrderAndATimerWhileAnotherThreadPosts) {
    LaneLoop loop;
    std::promise<std::thread::id> where;
    (void)loop.Post([&] { where.set_value(std::this_thread::get_id()); });
    EXPECT_NE(where.get_future().get(), std::this_thread::get_id());
    std::vector<int> order;  // written on the loop only
    std::promise<void> timerRan;
    auto timer = loop.After(20ms, [&] { timerRan.set_value(); });
    std::jthread poster([&] {
        for (int i = 0; i < 100; ++i) (void)loop.Post([&order, i] { order.push_back(i); });
    });
    // With the poster joined, all 100 events are queued ahead of the one that copies `order`, so
    // that copy holds every number.
    poster.join();
    EXPECT_EQ(timerRan.get_future().wait_for(5s), std::future_status::ready);
    std::promise<std::vector<int>> seen;
    (void)loop.Post([&] { seen.set_value(order); });
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i) expected[i] = i;
    EXPECT_EQ(seen.get_future().get(), expected);
    loop.Stop();
    EXPECT_FALSE(loop.Post([] {}));
}

// The loop waits for its earliest timer; cancelling that one from another thread meanwhile must
// leave the wait sound, and the next timer runs.
TEST(LaneLoopTest, CancellingTheTimerTheThreadedLoopWaitsForLeavesTheNextOneRunning) {
    LaneLoop loop;
    std::atomic<bool> cancelledRan{false};
    auto first = loop.After(40ms, [&] { cancelledRan = true; });
    std::this_thread::sleep_for(10ms);  // lets the loop settle into its wait for `first`
    first.Cancel();
    std::promise<void> nextRan;
    // Set about 10ms in, so it is due near 70ms, after the 40ms of `first`; once it has run, a
    // timer that ignored its cancel would have shown itself.
    auto next = loop.After(60ms, [&] { nextRan.set_value(); });
    EXPECT_EQ(nextRan.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(cancelledRan);
}

}  // namespace
}  // namespace virerud::lane
