#pragma once
// A small bounded queue between tasks: Send waits while it is full, TrySend drops when full,
// Receive waits until a value arrives, a deadline passes or a stop is requested.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace virerud {

template <class T>
class BoundedChannel {
public:
    explicit BoundedChannel(std::size_t capacity) : capacity_(capacity) {}

    // False when a stop was requested before there was room.
    bool Send(T value, std::stop_token st = {}) {
        std::unique_lock lock(mutex_);
        if (!notFull_.wait(lock, st, [&] { return queue_.size() < capacity_; })) return false;
        queue_.push_back(std::move(value));
        notEmpty_.notify_one();
        return true;
    }

    bool TrySend(T value) {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= capacity_) return false;
        queue_.push_back(std::move(value));
        notEmpty_.notify_one();
        return true;
    }

    // Like TrySend, but leaves `value` with the caller when there is no room, so it can be reused.
    bool TrySendKeep(T& value) {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= capacity_) return false;
        queue_.push_back(std::move(value));
        notEmpty_.notify_one();
        return true;
    }

    std::optional<T> TryReceive() {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return std::nullopt;
        T value = std::move(queue_.front());
        queue_.pop_front();
        notFull_.notify_one();
        return value;
    }

    std::size_t size() {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

    template <class Clock, class Duration>
    std::optional<T> ReceiveUntil(std::chrono::time_point<Clock, Duration> deadline, std::stop_token st = {}) {
        std::unique_lock lock(mutex_);
        if (!notEmpty_.wait_until(lock, st, deadline, [&] { return !queue_.empty(); })) return std::nullopt;
        T value = std::move(queue_.front());
        queue_.pop_front();
        notFull_.notify_one();
        return value;
    }

    std::optional<T> Receive(std::stop_token st = {}) {
        std::unique_lock lock(mutex_);
        if (!notEmpty_.wait(lock, st, [&] { return !queue_.empty(); })) return std::nullopt;
        T value = std::move(queue_.front());
        queue_.pop_front();
        notFull_.notify_one();
        return value;
    }

private:
    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable_any notEmpty_, notFull_;
    std::deque<T> queue_;
};

}  // namespace virerud
