#include "gpio/WorkerPool.hpp"

#include "gpio/GpioFixture.hpp"

#include <future>

namespace gpiotest {
namespace {

using virerud::gpio::WorkerPool;

// A job never waits for another: with every thread busy a new one is made.
TEST(WorkerPool, BusyJobsDoNotHoldBackNewOnes) {
    WorkerPool pool;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    for (int i = 0; i < 6; ++i) pool.Start([&, released] {
        ++started;
        released.wait();
    });
    EXPECT_TRUE(Eventually([&] { return started.load() == 6; }));
    EXPECT_EQ(pool.running(), 6u);
    release.set_value();
    EXPECT_TRUE(Eventually([&] { return pool.running() == 0; }));
}

// Finished threads park and take the next jobs; beyond the cap they end.
TEST(WorkerPool, ParkedThreadsAreReused) {
    WorkerPool pool(2);
    // Thread ids get recycled by the C library; a per-thread count tells reuse apart.
    std::atomic<int> mostOnOneThread{0};
    auto record = [&] {
        thread_local int jobsHere = 0;
        const int n = ++jobsHere;
        int seen = mostOnOneThread.load();
        while (n > seen && !mostOnOneThread.compare_exchange_weak(seen, n)) {
        }
    };
    {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        for (int i = 0; i < 4; ++i) pool.Start([&, released] {
            record();
            released.wait();
        });
        ASSERT_TRUE(Eventually([&] { return pool.running() == 4; }));
        release.set_value();
        ASSERT_TRUE(Eventually([&] { return pool.running() == 0; }));
    }
    for (int i = 0; i < 20; ++i) {
        pool.Start(record);
        ASSERT_TRUE(Eventually([&] { return pool.running() == 0; }));
    }
    EXPECT_GE(mostOnOneThread.load(), 10);  // 21 jobs shared by at most two parked threads
}

TEST(WorkerPool, DestructionStopsAndWaitsForJobs) {
    std::atomic<bool> sawStop{false};
    std::atomic<bool> started{false};
    {
        WorkerPool pool;
        pool.Start([&](std::stop_token st) {
            started = true;
            virerud::SleepFor(st, std::chrono::hours(1));
            sawStop = st.stop_requested();
        });
        ASSERT_TRUE(Eventually([&] { return started.load(); }));
    }
    EXPECT_TRUE(sawStop.load());
}

}  // namespace
}  // namespace gpiotest
