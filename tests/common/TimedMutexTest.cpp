/*
 * Checks TimedMutex from two sides: timed and plain attempts fail while another thread holds it,
 * and a long wait succeeds once it is released.
 */
#include "common/TimedMutex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using virerud::TimedMutex;

TEST(TimedMutex, WaitGivesUpWhileHeldAndSucceedsOnceReleased) {
    TimedMutex mutex;
    std::unique_lock held(mutex);
    // The attempt runs on another thread because this one already holds the mutex.
    auto refused = std::async(std::launch::async, [&] {
        const auto start = std::chrono::steady_clock::now();
        const bool got = mutex.try_lock_for(50ms);
        return std::pair{got, std::chrono::steady_clock::now() - start};
    }).get();
    EXPECT_FALSE(refused.first);
    EXPECT_GE(refused.second, 50ms);
    EXPECT_FALSE(std::async(std::launch::async, [&] { return mutex.try_lock(); }).get());

    int guarded = 0;
    auto waiter = std::async(std::launch::async, [&] {
        std::unique_lock lock(mutex, 10s);
        // The -1 marks a wait that ran out, so reading 7 proves both ownership and the write.
        return lock.owns_lock() ? guarded : -1;
    });
    guarded = 7;  // written under the lock, read by the waiter once it is released
    held.unlock();
    EXPECT_EQ(waiter.get(), 7);
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}
