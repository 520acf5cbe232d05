#include "server/ConnectionPool.hpp"

#include "common/ThreadName.hpp"

#include <algorithm>
#include <utility>

#include <sys/socket.h>

namespace virerud::server {

namespace {
thread_local ConnectionSlot* currentSlot = nullptr;
}

void ConnectionSlot::Attach(int fd) {
    std::lock_guard lock(mutex_);
    fd_ = fd;
    idleSince_.reset();
}

void ConnectionSlot::Detach() {
    std::lock_guard lock(mutex_);
    fd_ = -1;
    idleSince_.reset();
}

bool ConnectionSlot::MarkIdle() {
    {
        std::lock_guard lock(mutex_);
        if (fd_ >= 0) idleSince_ = Clock::now();
    }
    return pool_.Rebalance(*this);
}

void ConnectionSlot::MarkBusy() {
    std::lock_guard lock(mutex_);
    idleSince_.reset();
}

std::optional<ConnectionSlot::Clock::time_point> ConnectionSlot::IdleSince() const {
    std::lock_guard lock(mutex_);
    return idleSince_;
}

bool ConnectionSlot::ShutDownIfIdle() {
    std::lock_guard lock(mutex_);
    if (fd_ < 0 || !idleSince_) return false;
    // A request that has just arrived makes the connection busy, whatever the mark says.
    char next = 0;
    if (::recv(fd_, &next, 1, MSG_PEEK | MSG_DONTWAIT) > 0) return false;
    idleSince_.reset();  // displaced once
    displaced_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    return true;
}

bool ConnectionSlot::TakeDisplaced() {
    std::lock_guard lock(mutex_);
    return std::exchange(displaced_, false);
}

ConnectionPool::ConnectionPool(PoolLimits limits) : limits_(limits) {
    for (std::size_t i = 0; i < limits_.workers; ++i) slots_.push_back(std::make_unique<ConnectionSlot>(*this));
    workers_.resize(limits_.workers);
}

ConnectionPool::~ConnectionPool() { shutdown(); }

ConnectionSlot* ConnectionPool::CurrentSlot() { return currentSlot; }

std::size_t ConnectionPool::Workers() {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(slots_.begin(), slots_.end(), [](const auto& slot) { return slot->running_; }));
}

void ConnectionPool::enqueue(std::function<void()> fn) {
    {
        std::unique_lock lock(mutex_);
        roomFreed_.wait_for(lock, limits_.displaceWait,
                            [this] {
                                return stopping_ || pending_.size() < limits_.pending ||
                                       (displacing_ == 0 && starting_ == 0 && waiting_ == 0);
                            });
        if (!stopping_ && pending_.size() < limits_.pending) {
            pending_.push_back(std::move(fn));
            ServeQueued();
            wake_.notify_one();
            return;
        }
    }
    fn();  // no slot on this thread: refused
}

void ConnectionPool::ServeQueued() {
    while (pending_.size() > waiting_ + displacing_) {
        if (StartWorker()) continue;
        if (!DisplaceOldestIdle()) return;
        ++displacing_;
    }
}

bool ConnectionPool::StartWorker() {
    if (stopping_) return false;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i]->running_) continue;
        // A worker that ended for want of work left the lock for good before its slot showed free.
        if (workers_[i].joinable()) workers_[i].join();
        slots_[i]->running_ = true;
        ++waiting_;  // counted as free from now on, so the next connection does not start another
        workers_[i] = std::jthread([this, i] {
            NameThisThread("api-worker");
            Work(i);
        });
        return true;
    }
    return false;
}

bool ConnectionPool::DisplaceOldestIdle() {
    std::vector<std::pair<ConnectionSlot::Clock::time_point, ConnectionSlot*>> idle;
    for (auto& slot : slots_)
        if (const auto since = slot->IdleSince()) idle.emplace_back(*since, slot.get());
    std::sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [since, slot] : idle)
        if (slot->ShutDownIfIdle()) return true;
    return false;
}

bool ConnectionPool::Rebalance(ConnectionSlot& slot) {
    std::lock_guard lock(mutex_);
    if (std::exchange(slot.starting_, false)) --starting_;
    ServeQueued();
    return !stopping_;
}

void ConnectionPool::Work(std::size_t index) {
    ConnectionSlot& slot = *slots_[index];
    currentSlot = &slot;
    std::unique_lock lock(mutex_);
    // Counted in waiting_ whenever the lock is held here between connections.
    for (;;) {
        const bool woken = wake_.wait_for(lock, limits_.workerIdleEnd, [this] { return stopping_ || !pending_.empty(); });
        --waiting_;
        if (!woken) {
            slot.running_ = false;  // idle too long: the next connection starts a new worker
            return;
        }
        if (stopping_) return;
        std::function<void()> fn = std::move(pending_.front());
        pending_.pop_front();
        slot.starting_ = true;
        ++starting_;
        lock.unlock();
        roomFreed_.notify_one();
        fn();
        const bool displaced = slot.TakeDisplaced();
        // The end of the last connection and the wait for the next are one step, so the
        // accepting thread never sees this worker as neither closing, starting nor free.
        lock.lock();
        if (std::exchange(slot.starting_, false)) --starting_;
        if (displaced) --displacing_;
        ++waiting_;
        roomFreed_.notify_one();
    }
}

void ConnectionPool::shutdown() {
    std::deque<std::function<void()>> left;
    {
        std::lock_guard lock(mutex_);
        if (joined_) return;
        stopping_ = true;
        left.swap(pending_);
    }
    wake_.notify_all();
    roomFreed_.notify_all();
    for (auto& slot : slots_) slot->ShutDownIfIdle();
    // No worker starts once stopping_ is set, so the set joined here is the whole of it.
    for (auto& w : workers_)
        if (w.joinable()) w.join();
    {
        std::lock_guard lock(mutex_);
        joined_ = true;
    }
    for (auto& fn : left) fn();  // refused and closed here
}

}  // namespace virerud::server
