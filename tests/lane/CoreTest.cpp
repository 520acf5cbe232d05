/*
 * Drives coroutine flows through a Core to check on which thread they run, when they resume, and
 * what becomes of them when work is refused, the loop stops or its queue is full. Some tests move
 * the clock by hand, so a flow gets past a pause only when the test advances time; others use a
 * running loop with real threads waiting on it. Flows report through step lists and a frame
 * counter that they hold by reference.
 */
#include "lane/Core.hpp"

#include "common/TaskGroup.hpp"
#include "lane/ManualCore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace virerud::lane {
namespace {

using namespace std::chrono_literals;

// Counts the frames a flow leaves behind: each flow holds one while it lives.
struct Alive {
    // Atomic because a test thread can poll the count while the loop's thread starts and ends
    // flows.
    std::atomic<int>* count;
    explicit Alive(std::atomic<int>& c) : count(&c) { ++*count; }
    Alive(const Alive&) = delete;
    ~Alive() { --*count; }
};

// A flow as the lane writes them: a step, a wait on a peer, a step, a pause, a step.
Co<std::string> AskThenPause(Core& core, std::vector<std::string>& steps, std::thread::id& askedOn) {
    steps.push_back("asked");
    // The reference to askedOn stays valid because the flow is suspended until the work is done.
    // The optional is empty when the workers refuse the job, and the flow goes on all the same.
    std::optional<int> answer = co_await core.Io([&askedOn] {
        askedOn = std::this_thread::get_id();
        return 42;
    });
    steps.push_back(answer ? "answer " + std::to_string(*answer) + (core.InLoop() ? " on the loop" : " elsewhere")
                           : "refused");
    co_await core.Sleep(1s);
    steps.push_back("resumed");
    co_return "done";
}

TEST(CoreTest, AFlowWaitsOffTheLoopAndOnItsClockAndResumesOnTheLoop) {
    ManualCore m;
    std::vector<std::string> steps;
    std::thread::id askedOn;
    ASSERT_TRUE(m.core.Spawn([](Core& core, std::vector<std::string>& seen, std::thread::id& on) -> Co<> {
        seen.push_back("result " + co_await AskThenPause(core, seen, on));
    }(m.core, steps, askedOn)));
    // Runs the loop alone: the flow gets as far as handing over its work and stops there.
    m.loop.RunPending();
    EXPECT_EQ(steps, (std::vector<std::string>{"asked"}));  // suspended: its work waits for a worker
    m.Settle();
    EXPECT_EQ(steps, (std::vector<std::string>{"asked", "answer 42 on the loop"}));
    // One millisecond short of the 1s pause must leave the flow asleep; the next millisecond
    // reaches it exactly.
    m.loop.Advance(999ms);
    EXPECT_EQ(steps.size(), 2u);
    m.loop.Advance(1ms);
    EXPECT_EQ(steps, (std::vector<std::string>{"asked", "answer 42 on the loop", "resumed", "result done"}));
}

TEST(CoreTest, WorkTheWorkersRefuseLeavesTheFlowGoingOnWithoutAResult) {
    ManualCore m;
    m.refuse = true;
    std::vector<std::string> steps;
    std::thread::id on;
    std::optional<std::string> result;
    // join comes before the checks, so result and steps are no longer being written when they are
    // read.
    std::thread([&] { result = m.core.Run(AskThenPause(m.core, steps, on)); }).join();
    EXPECT_FALSE(result) << "still pausing: the test has not moved the clock";
    EXPECT_EQ(steps, (std::vector<std::string>{"asked", "refused"}));
}

TEST(CoreTest, RunAndCallFromOtherThreadsWaitForTheLoopsResult) {
    LaneLoop loop;
    TaskGroup io{TaskLimits{.workers = 2, .name = "core-io", .queueLimit = 4}};
    // The Core learns from the returned bool whether the job was taken, so TryStart's answer is
    // passed straight on.
    Core core{loop, [&io](std::function<void()> job) { return io.TryStart(std::move(job)); }};
    std::vector<std::string> steps;
    std::thread::id askedOn;
    EXPECT_EQ(core.Run(AskThenPause(core, steps, askedOn)), std::optional<std::string>("done"));
    EXPECT_EQ(steps, (std::vector<std::string>{"asked", "answer 42 on the loop", "resumed"}));
    EXPECT_NE(askedOn, std::this_thread::get_id());

    std::atomic<int> onLoop{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&] {
            const std::optional<bool> inLoop = core.Call([&] { return core.InLoop(); });
            if (inLoop && *inLoop) ++onLoop;
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(onLoop, 8);
    EXPECT_TRUE(core.Call([] {}));
    // Ends the workers while the core and the loop they report to still exist.
    io.StopAndJoin();
}

// The Alive local lives in the coroutine frame across the pause, so the count falls only when the
// frame finishes or is destroyed.
Co<> HoldsAFrame(Core& core, std::atomic<int>& alive, LaneLoop::Clock::duration pause) {
    Alive a(alive);
    co_await core.Sleep(pause);
}

Co<> AwaitsAFrameThatHoldsOne(Core& core, std::atomic<int>& alive) {
    Alive a(alive);
    co_await HoldsAFrame(core, alive, 1h);
}

// The spawned chain holds two frames and the waiter's flow a third, so a count of 3 means all have
// started. Their pauses last an hour, so only stopping the loop can end them. alive is declared
// outside the block because the frames may touch it until the loop and core are gone.
TEST(CoreTest, AFlowLeftSuspendedWhenTheLoopStopsEndsItsWholeChainAndItsWaiterIsTold) {
    std::atomic<int> alive{0};
    std::optional<bool> waited;
    {
        LaneLoop loop;
        Core core{loop, [](std::function<void()>) { return false; }};
        ASSERT_TRUE(core.Spawn(AwaitsAFrameThatHoldsOne(core, alive)));
        std::thread waiter([&] { waited = core.Run(HoldsAFrame(core, alive, 1h)); });
        while (alive < 3) std::this_thread::sleep_for(1ms);
        loop.Stop();
        waiter.join();
    }
    EXPECT_EQ(alive, 0);
    // Having a value shows that Run returned; the false inside it says the flow did not complete.
    ASSERT_TRUE(waited.has_value());
    EXPECT_FALSE(*waited);
}

TEST(CoreTest, ASpawnTheFullQueueRefusesIsLetGo) {
    std::atomic<int> alive{0};
    // Room for one queued entry: the first Spawn fills it, and the second is refused because
    // nothing has run in between. After RunPending the count is 1, not 2, so the refused flow
    // never started.
    LaneLoop loop(LaneLoop::kManual, 1);
    Core core{loop, [](std::function<void()>) { return false; }};
    EXPECT_TRUE(core.Spawn(HoldsAFrame(core, alive, 1s)));
    EXPECT_FALSE(core.Spawn(HoldsAFrame(core, alive, 1s)));
    EXPECT_EQ(alive, 0) << "neither has started";
    loop.RunPending();
    EXPECT_EQ(alive, 1);
    loop.Advance(1s);
    EXPECT_EQ(alive, 0);
}

}  // namespace
}  // namespace virerud::lane
