#pragma once
// Starts each job at once on a thread of its own, reusing a parked thread when one is free.
// Starting a fresh thread right after another one costs milliseconds on a small board; a parked
// thread wakes in microseconds. Jobs never wait for each other: with no thread parked a new one
// is made. Destruction asks every job to stop and waits for all of them.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace virerud::gpio {

class WorkerPool {
public:
    using Job = std::function<void(std::stop_token)>;

    // At most `maxParked` threads wait for work; more finish when their job is done.
    explicit WorkerPool(std::size_t maxParked = 4) : maxParked_(maxParked) {}
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool() { StopAndJoin(); }

    void Start(Job job);
    void Start(std::function<void()> job) {
        Start(Job([job = std::move(job)](std::stop_token) { job(); }));
    }
    // Asks every job to stop and waits for them; later starts are ignored.
    void StopAndJoin();
    // Jobs still running.
    std::size_t running();

private:
    struct Worker {
        std::jthread thread;
        std::condition_variable_any wake;
        Job job;
        bool finished = false;
    };
    void Loop(Worker& self, std::stop_token stop);
    void ReapFinished();

    const std::size_t maxParked_;
    std::mutex mutex_;
    std::list<Worker> workers_;  // stable addresses for the threads
    std::vector<Worker*> parked_;
    std::size_t busy_ = 0;
    bool stopping_ = false;
};

}  // namespace virerud::gpio
