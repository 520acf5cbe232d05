/*
 * Runs queued events and timers one at a time, on the loop's own thread or, for a manual loop, on
 * the thread that calls RunPending or Advance. Post appends to events_, Add enters a timer both in
 * timers_ by id and in due_ by time, and RunOne picks the next piece of work and runs it with mu_
 * released. mu_ is not recursive, so tasks run and are destroyed outside it: they may post, cancel
 * or ask InLoop themselves. Once Stop has set stopping_, no new event or timer is taken.
 */
#include "lane/LaneLoop.hpp"

#include "common/ThreadName.hpp"

#include <utility>

namespace virerud::lane {

// Cancels the timer this handle held before taking over the other's, and leaves the other empty so
// that its destructor cancels nothing. The move constructor relies on this too.
LaneLoop::Timer& LaneLoop::Timer::operator=(Timer&& other) noexcept {
    if (this != &other) {
        Cancel();
        loop_ = std::exchange(other.loop_, nullptr);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void LaneLoop::Timer::Cancel() {
    if (loop_) loop_->Cancel(id_);
    loop_ = nullptr;
}

bool LaneLoop::Timer::Pending() const { return loop_ && loop_->Pending(id_); }

LaneLoop::LaneLoop(Options options) : manual_(false), capacity_(options.capacity), name_(options.name) {
    thread_ = std::thread([this] {
        NameThisThread(name_);
        Work();
    });
}

LaneLoop::LaneLoop(ManualTag, std::size_t capacity, TimePoint start)
    : manual_(true), capacity_(capacity), name_("manual"), manualNow_(start) {}

void LaneLoop::Stop() {
    // What the dropped events captured goes outside the lock: letting go of a suspended flow
    // ends its frame, whose timers cancel themselves here.
    std::deque<Task> dropped;
    {
        std::lock_guard lock(mu_);
        // Set under mu_, so that Work cannot test stopping_, miss the notification and then wait
        // for good.
        stopping_ = true;
        dropped.swap(events_);
        due_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    // What the dropped tasks captured goes outside the lock.
    std::map<std::uint64_t, Entry> left;
    {
        std::lock_guard lock(mu_);
        left.swap(timers_);
    }
}

bool LaneLoop::Post(Task task) {
    {
        std::lock_guard lock(mu_);
        if (stopping_) return false;
        if (events_.size() >= capacity_) {
            ++refused_;
            return false;
        }
        events_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
}

// On the loop the task runs at once, ahead of events already queued and whatever the queue's size.
bool LaneLoop::Dispatch(Task task) {
    if (InLoop()) {
        task();
        return true;
    }
    return Post(std::move(task));
}

bool LaneLoop::InLoop() const {
    std::lock_guard lock(mu_);
    return runner_ == std::this_thread::get_id();
}

LaneLoop::TimePoint LaneLoop::Now() const {
    if (!manual_) return Clock::now();
    std::lock_guard lock(mu_);
    return manualNow_;
}

bool LaneLoop::Stopped() const {
    std::lock_guard lock(mu_);
    return stopping_;
}

std::uint64_t LaneLoop::refused() const {
    std::lock_guard lock(mu_);
    return refused_;
}

LaneLoop::Timer LaneLoop::After(Clock::duration delay, Task task) {
    return Add(Now() + delay, Clock::duration::zero(), std::move(task));
}

void LaneLoop::PostAfter(Clock::duration delay, Task task) {
    Timer t = After(delay, std::move(task));
    t.loop_ = nullptr;  // let go without cancelling
}

LaneLoop::Timer LaneLoop::Every(Clock::duration period, Task task, Clock::duration first) {
    // A period of zero marks a single run in Entry, so zero or less is raised to 1 ms to keep the
    // timer repeating.
    if (period <= Clock::duration::zero()) period = std::chrono::milliseconds(1);
    return Add(Now() + first, period, std::move(task));
}

LaneLoop::Timer LaneLoop::Add(TimePoint due, Clock::duration period, Task task) {
    std::uint64_t id;
    {
        std::lock_guard lock(mu_);
        id = nextId_++;
        if (stopping_) return Timer(this, id);  // never runs; Cancel finds nothing
        // timers_ and due_ change under one lock, so an id found in due_ is in timers_ as well;
        // at() in RunOne depends on it.
        timers_.emplace(id, Entry{due, period, std::make_shared<Task>(std::move(task))});
        due_.emplace(due, id);
    }
    // The new timer may be due before the one Work is waiting for, so the wait has to be worked
    // out again.
    wake_.notify_one();
    return Timer(this, id);
}

void LaneLoop::Cancel(std::uint64_t id) {
    std::shared_ptr<Task> gone;  // released outside the lock
    std::lock_guard lock(mu_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    // Several timers may share a due time, so the id decides which of these entries goes.
    for (auto [d, end] = due_.equal_range(it->second.due); d != end; ++d) {
        if (d->second == id) {
            due_.erase(d);
            break;
        }
    }
    gone = std::move(it->second.task);
    timers_.erase(it);
}

bool LaneLoop::Pending(std::uint64_t id) const {
    std::lock_guard lock(mu_);
    return timers_.contains(id);
}

void LaneLoop::SetVisitSource(std::function<std::uint64_t()> current) {
    std::lock_guard lock(mu_);
    visit_ = std::move(current);
}

// True means only that the task was queued; the visit is compared when its turn comes. With no
// source set the task runs regardless.
bool LaneLoop::PostForVisit(std::uint64_t visit, Task task) {
    return Post([this, visit, task = std::move(task)] {
        std::function<std::uint64_t()> current;
        {
            std::lock_guard lock(mu_);
            // Copied so that it can be called without mu_: the source may come back to the loop,
            // for instance to InLoop, which takes mu_.
            current = visit_;
        }
        // The one place where an answer for a visit that has moved on is let go.
        if (current && current() != visit) return;
        task();
    });
}

bool LaneLoop::RunOne(std::unique_lock<std::mutex>& lock) {
    const TimePoint now = manual_ ? manualNow_ : Clock::now();
    // Due timers first: a watchdog or a pulse end never waits behind a burst of events.
    if (!due_.empty() && due_.begin()->first <= now) {
        const auto first = due_.begin();
        const std::uint64_t id = first->second;
        due_.erase(first);
        Entry& e = timers_.at(id);
        // Keeps the task alive while it runs, as a Cancel from within it or from another thread
        // erases the entry.
        std::shared_ptr<Task> task = e.task;
        if (e.period > Clock::duration::zero()) {
            // With a period of 100 ms and a due time of 1000, a run at 1030 is next due at 1100; a
            // run at 1250 finds 1100 already past and moves to 1350. A manual loop keeps 1100 and
            // catches up run by run.
            e.due += e.period;
            if (e.due <= now && !manual_) e.due = now + e.period;  // fell a whole period behind
            due_.emplace(e.due, id);
        } else {
            // Erased before it runs, so Pending is already false inside a single-run task.
            timers_.erase(id);
        }
        lock.unlock();
        (*task)();
        task.reset();
        lock.lock();
        return true;
    }
    if (!events_.empty()) {
        Task task = std::move(events_.front());
        events_.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
        return true;
    }
    return false;
}

void LaneLoop::Work() {
    std::unique_lock lock(mu_);
    runner_ = std::this_thread::get_id();
    while (!stopping_) {
        if (RunOne(lock)) continue;
        if (stopping_) break;
        if (due_.empty()) wake_.wait(lock);
        else {
            // A copy: the wait reads its deadline again on waking, and a Cancel meanwhile may
            // have erased the entry it was taken from.
            const TimePoint next = due_.begin()->first;
            wake_.wait_until(lock, next);
        }
    }
}

std::size_t LaneLoop::RunPending() {
    std::unique_lock lock(mu_);
    // Put back at the end, so that a RunPending inside a task leaves InLoop true for the rest of
    // the outer one.
    const std::thread::id was = std::exchange(runner_, std::this_thread::get_id());
    std::size_t ran = 0;
    while (!stopping_ && RunOne(lock)) ++ran;
    runner_ = was;
    return ran;
}

void LaneLoop::Advance(Clock::duration by) {
    TimePoint end;
    {
        std::lock_guard lock(mu_);
        end = manualNow_ + by;
    }
    // With timers due in 30 and 60 ms and `by` at 100 ms, the clock stops at 30, 60 and then 100,
    // so each task sees its own due time as Now.
    for (;;) {
        RunPending();
        std::lock_guard lock(mu_);
        if (due_.empty() || due_.begin()->first > end) {
            manualNow_ = end;
            break;
        }
        manualNow_ = std::max(manualNow_, due_.begin()->first);
    }
    RunPending();
}

}  // namespace virerud::lane
