#pragma once
// A mutex whose lock can give up after a while. std::timed_mutex waits in
// pthread_mutex_clocklock, which ThreadSanitizer does not see: it would report every unlock as
// unlocking a free mutex and take the data the lock guards for unguarded. This one waits on a
// condition variable, which every tool follows.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace virerud {

class TimedMutex {
public:
    void lock() {
        std::unique_lock guard(mutex_);
        free_.wait(guard, [this] { return !held_; });
        held_ = true;
    }

    bool try_lock() {
        std::lock_guard guard(mutex_);
        if (held_) return false;
        held_ = true;
        return true;
    }

    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
        std::unique_lock guard(mutex_);
        if (!free_.wait_for(guard, wait, [this] { return !held_; })) return false;
        held_ = true;
        return true;
    }

    void unlock() {
        {
            std::lock_guard guard(mutex_);
            held_ = false;
        }
        free_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable free_;
    bool held_ = false;
};

}  // namespace virerud
