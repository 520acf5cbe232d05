#include "gpio/WorkerPool.hpp"
#include "common/ThreadName.hpp"

#include <algorithm>

namespace virerud::gpio {

void WorkerPool::Start(Job job) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    ReapFinished();
    ++busy_;
    if (!parked_.empty()) {
        Worker* w = parked_.back();
        parked_.pop_back();
        w->job = std::move(job);
        w->wake.notify_one();
        return;
    }
    Worker& w = workers_.emplace_back();
    w.job = std::move(job);
    w.thread = std::jthread([this, &w](std::stop_token stop) {
        NameThisThread("gpio-worker");
        Loop(w, stop);
    });
}

void WorkerPool::Loop(Worker& self, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (true) {
        self.wake.wait(lock, stop, [&] { return static_cast<bool>(self.job); });
        if (!self.job) break;  // stopped while parked
        Job job = std::move(self.job);
        self.job = nullptr;
        lock.unlock();
        job(stop);
        job = nullptr;  // release what the job captured before parking
        lock.lock();
        --busy_;
        if (stopping_ || stop.stop_requested() || parked_.size() >= maxParked_) break;
        parked_.push_back(&self);
    }
    // Set under the lock and never touched after it, so a holder of the lock may join at once.
    self.finished = true;
}

void WorkerPool::ReapFinished() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->finished) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void WorkerPool::StopAndJoin() {
    std::list<Worker> taken;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        parked_.clear();
        taken.swap(workers_);
    }
    for (auto& w : taken) w.thread.request_stop();
    for (auto& w : taken) {
        // A job that tears down its own pool cannot wait for itself.
        if (w.thread.get_id() == std::this_thread::get_id()) w.thread.detach();
        else if (w.thread.joinable()) w.thread.join();
    }
}

std::size_t WorkerPool::running() {
    std::lock_guard lock(mutex_);
    return busy_;
}

}  // namespace virerud::gpio
