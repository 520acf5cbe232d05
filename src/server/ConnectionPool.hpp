#pragma once
// The local API's connection workers: up to a fixed number of threads, started when connections
// come and ended after a while without one, a short queue of accepted connections waiting for a
// worker, and the idle keep-alive connections a newcomer may displace. A
// connection that finds the queue full is refused at once on the accepting thread, so a flood
// costs neither threads nor more than a bounded number of file descriptors.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace virerud::server {

struct PoolLimits {
    std::size_t workers = 16;
    std::size_t pending = 16;
    // How long the accepting thread waits for room in the queue while displaced connections are
    // closing or new ones are just starting; a flood of idle connections then turns over
    // instead of being refused.
    std::chrono::milliseconds displaceWait{1'000};
    // A worker that finds no connection for this long ends; an idle lane keeps no threads here.
    std::chrono::milliseconds workerIdleEnd{5'000};
};

// One worker's current connection, as far as the pool needs to see it. The descriptor is only
// shut down under the slot's lock, and the worker detaches it under the same lock before closing,
// so a displaced connection can never be a reused descriptor number.
class ConnectionPool;

class ConnectionSlot {
public:
    explicit ConnectionSlot(ConnectionPool& pool) : pool_(pool) {}

    using Clock = std::chrono::steady_clock;

    void Attach(int fd);
    void Detach();
    // Waiting for the next request: the connection may be displaced, and is at once when the pool
    // is stopping or connections are queued with no worker free. False when it should end now.
    bool MarkIdle();
    // A request is being read or answered: the connection is left alone.
    void MarkBusy();
    std::optional<Clock::time_point> IdleSince() const;
    // Ends the connection if it is still idle; true when it was.
    bool ShutDownIfIdle();
    // True once after the connection was ended by ShutDownIfIdle.
    bool TakeDisplaced();

private:
    ConnectionPool& pool_;
    mutable std::mutex mutex_;
    int fd_ = -1;
    std::optional<Clock::time_point> idleSince_;
    bool displaced_ = false;
    bool starting_ = false;  // guarded by the pool's lock
    bool running_ = false;   // a worker thread serves this slot; guarded by the pool's lock
    friend class ConnectionPool;
};

class ConnectionPool final : public httplib::TaskQueue {
public:
    explicit ConnectionPool(PoolLimits limits);
    ~ConnectionPool() override;
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // Queues an accepted connection for a worker; with the queue full (or the pool stopping) runs
    // it here, where CurrentSlot() is null and the connection is refused.
    void enqueue(std::function<void()> fn) override;
    // Ends idle connections, lets busy ones finish their request, joins the workers and refuses
    // what is still queued.
    void shutdown() override;

    // Worker threads now running, for tests and figures.
    std::size_t Workers();

    // The slot of the worker running on this thread; null on any other thread.
    static ConnectionSlot* CurrentSlot();

private:
    friend class ConnectionSlot;
    // Displaces idle connections while queued ones outnumber the workers about to be free; false
    // when the pool is stopping.
    bool Rebalance(ConnectionSlot& slot);
    void Work(std::size_t index);
    // Under mutex_: finds a worker for each queued connection, first a new thread while below the
    // limit, then by displacing the oldest idle connection.
    void ServeQueued();
    bool StartWorker();         // under mutex_
    bool DisplaceOldestIdle();  // under mutex_

    PoolLimits limits_;
    std::mutex mutex_;
    std::condition_variable wake_;       // workers: a connection is queued
    std::condition_variable roomFreed_;  // the accepting thread: the queue shrank
    std::deque<std::function<void()>> pending_;
    std::size_t waiting_ = 0;     // workers waiting for a connection
    std::size_t displacing_ = 0;  // idle connections shut down whose workers are not free yet
    std::size_t starting_ = 0;    // connections taken by a worker, not yet idle or busy
    bool stopping_ = false;
    bool joined_ = false;
    std::vector<std::unique_ptr<ConnectionSlot>> slots_;
    std::vector<std::jthread> workers_;  // one per slot, started on demand
};

}  // namespace virerud::server
