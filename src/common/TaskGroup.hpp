#pragma once
// Background tasks owned by a component. A task gets a stop_token; destroying the group asks
// every task to stop and waits for it, so a test can build a component, drive it and tear it
// down cleanly. Finished tasks are reaped whenever a new one starts.

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace virerud {

class TaskGroup {
public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup() { StopAndJoin(); }

    void Start(std::function<void(std::stop_token)> body) {
        std::lock_guard lock(mutex_);
        Reap();
        auto done = std::make_shared<std::atomic<bool>>(false);
        tasks_.push_back(Task{std::jthread([body = std::move(body), done](std::stop_token st) {
                                  body(st);
                                  done->store(true);
                              }),
                              done});
    }
    void Start(std::function<void()> body) {
        Start([body = std::move(body)](std::stop_token) { body(); });
    }

    // Asks every task to stop and waits for all of them.
    void StopAndJoin() {
        std::list<Task> taken;
        {
            std::lock_guard lock(mutex_);
            taken.swap(tasks_);
        }
        for (auto& t : taken) t.thread.request_stop();
        for (auto& t : taken)
            if (t.thread.joinable() && t.thread.get_id() != std::this_thread::get_id()) t.thread.join();
            else if (t.thread.joinable()) t.thread.detach();
    }

    std::size_t running() {
        std::lock_guard lock(mutex_);
        Reap();
        return tasks_.size();
    }

private:
    struct Task {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void Reap() {
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = tasks_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex mutex_;
    std::list<Task> tasks_;
};

// Sleeps for the duration unless a stop is requested first; returns false when stopped.
bool SleepFor(std::stop_token st, std::chrono::milliseconds d);

}  // namespace virerud
