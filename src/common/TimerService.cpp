#include "common/TimerService.hpp"
#include "common/ThreadName.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace virerud {

TimerService::Timer& TimerService::Timer::operator=(Timer&& other) noexcept {
    if (this != &other) {
        CancelWithoutWaiting();
        service_ = std::exchange(other.service_, nullptr);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void TimerService::Timer::Cancel() {
    if (service_) service_->Cancel(id_, true);
    service_ = nullptr;
}

void TimerService::Timer::CancelWithoutWaiting() {
    if (service_) service_->Cancel(id_, false);
    service_ = nullptr;
}

bool TimerService::Timer::Pending() const { return service_ && service_->Pending(id_); }

void TimerService::Timer::RunSoon() {
    if (service_) service_->RunSoon(id_);
}

TimerService::TimerService(std::size_t fixedThreads, std::chrono::milliseconds spareLinger)
    : spareLinger_(spareLinger) {
    threads_.reserve(fixedThreads);
    for (std::size_t i = 0; i < fixedThreads; ++i) threads_.emplace_back([this] {
            NameThisThread("timer");
            Work(false);
        });
}

void TimerService::Shutdown() {
    std::jthread spare;
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        stopping_ = true;
        // The entries stay in the map, so a handle cancelled later still finds its id and erases
        // it.
        queue_.clear();
        for (auto& [id, e] : entries_) {
            e->ended = true;
            e->stop.request_stop();
        }
        // Taken out under the lock but joined after its release, since the spare needs mu_ to
        // leave Work.
        spare = std::move(spare_);
    }
    wake_.notify_all();
    // Runs in progress have been asked to stop.
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    if (spare.joinable()) spare.join();
}

std::size_t TimerService::threads() const {
    std::lock_guard lock(mu_);
    return threads_.size() + (spareAlive_ ? 1 : 0);
}

void TimerService::StartSpareIfNeeded() {
    if (prompt_ == 0 || spareAlive_ || stopping_) return;
    // A spare that ended has nothing left to do but return.
    if (spare_.joinable()) spare_.join();
    // Set here rather than by the new thread, so that a timer added before it gets going does not
    // start another.
    spareAlive_ = true;
    spare_ = std::jthread([this] {
        NameThisThread("timer-spare");
        Work(true);
    });
}

void TimerService::Erase(std::map<std::uint64_t, std::shared_ptr<Entry>>::iterator it) {
    // The spare counts its linger from the last prompt timer's end.
    if (it->second->prompt && --prompt_ == 0) {
        promptsEnded_ = Clock::now();
        wake_.notify_all();
    }
    entries_.erase(it);
}

TimerService::Timer TimerService::After(Clock::duration delay, Duty duty) {
    return Add(Clock::now() + delay, true,
               [duty = std::move(duty)](std::stop_token st, Clock::time_point) -> std::optional<Clock::time_point> {
                   duty(st);
                   return std::nullopt;
               });
}

void TimerService::Post(Clock::duration delay, Duty duty) {
    Timer t = After(delay, std::move(duty));
    t.service_ = nullptr;  // let go without cancelling
}

TimerService::Run TimerService::Periodic(Clock::duration period, PeriodicDuty duty) {
    return [period, duty = std::move(duty)](std::stop_token st, Clock::time_point began) -> std::optional<Clock::time_point> {
        if (!duty(st)) return std::nullopt;
        return began + period;
    };
}

TimerService::Timer TimerService::Every(Clock::duration period, PeriodicDuty duty, Clock::duration first) {
    // A period of zero would make a periodic duty a single run.
    if (period <= Clock::duration::zero()) period = std::chrono::milliseconds(1);
    return Add(Clock::now() + first, period <= kPromptPeriod, Periodic(period, std::move(duty)));
}

TimerService::Timer TimerService::Steps(Clock::duration first, SteppedDuty duty) {
    return Add(Clock::now() + first, false,
               [duty = std::move(duty)](std::stop_token st, Clock::time_point) -> std::optional<Clock::time_point> {
                   auto pause = duty(st);
                   // Steps that follow at once run in the same turn.
                   while (pause && *pause <= Clock::duration::zero() && !st.stop_requested()) pause = duty(st);
                   if (!pause) return std::nullopt;
                   return Clock::now() + *pause;
               });
}

TimerService::Timer TimerService::Add(Clock::time_point due, bool prompt, Run duty) {
    std::uint64_t id;
    {
        std::lock_guard lock(mu_);
        id = nextId_++;
        auto e = std::make_shared<Entry>();
        e->due = due;
        e->duty = std::move(duty);
        if (stopping_) {
            e->ended = true;
        } else {
            Schedule(id, *e);
            // Left false once stopping, so that Erase does not lower a count that was never
            // raised.
            e->prompt = prompt;
            if (e->prompt) ++prompt_;
        }
        entries_.emplace(id, std::move(e));
        StartSpareIfNeeded();
    }
    wake_.notify_one();
    return Timer(this, id);
}

// The key must equal e.due while the entry is queued, because Cancel and RunSoon find it by that
// time; change due only once it is out of the queue.
void TimerService::Schedule(std::uint64_t id, Entry& e) { queue_.emplace(e.due, id); }

void TimerService::Unschedule(std::uint64_t id, Entry& e) {
    for (auto [it, end] = queue_.equal_range(e.due); it != end; ++it) {
        if (it->second == id) {
            queue_.erase(it);
            return;
        }
    }
}

void TimerService::Cancel(std::uint64_t id, bool wait) {
    std::unique_lock lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    std::shared_ptr<Entry> e = it->second;
    e->ended = true;
    e->stop.request_stop();
    if (!e->running) {
        Unschedule(id, *e);
        Erase(it);
        return;
    }
    // The run in progress removes the entry when it returns; from inside that run there is
    // nothing to wait for.
    if (!wait || e->runner == std::this_thread::get_id()) return;
    idle_.wait(lock, [&] { return !e->running; });
}

void TimerService::RunSoon(std::uint64_t id) {
    {
        std::lock_guard lock(mu_);
        auto it = entries_.find(id);
        if (it == entries_.end() || it->second->ended) return;
        Entry& e = *it->second;
        if (e.running) {
            e.soon = true;
            return;
        }
        Unschedule(id, e);
        e.due = Clock::now();
        Schedule(id, e);
    }
    wake_.notify_all();
}

bool TimerService::Pending(std::uint64_t id) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    return it != entries_.end() && !it->second->ended;
}

void TimerService::Work(bool spare) {
    std::unique_lock lock(mu_);
    for (;;) {
        if (stopping_) break;
        const auto now = Clock::now();
        if (spare && prompt_ == 0 && now - promptsEnded_ >= spareLinger_) break;
        if (queue_.empty() || queue_.begin()->first > now) {
            // A copy: the wait reads its deadline again after waking, when Cancel may have
            // erased the queue's first entry meanwhile.
            std::optional<Clock::time_point> until;
            const auto earliest = [&](Clock::time_point t) { until = std::min(until.value_or(t), t); };
            if (!queue_.empty()) earliest(queue_.begin()->first);
            if (spare && prompt_ == 0) earliest(promptsEnded_ + spareLinger_);
            if (until) wake_.wait_until(lock, *until);
            else wake_.wait(lock);
            continue;
        }
        const auto first = queue_.begin();
        const std::uint64_t id = first->second;
        queue_.erase(first);
        std::shared_ptr<Entry> e = entries_.at(id);
        e->running = true;
        e->runner = std::this_thread::get_id();
        const auto began = Clock::now();
        lock.unlock();
        // Another thread may take the next deadline while this run lasts.
        wake_.notify_one();
        const std::optional<Clock::time_point> next = e->duty(e->stop.get_token(), began);
        lock.lock();
        e->running = false;
        e->runner = {};
        if (!next || e->ended || stopping_) {
            e->ended = true;
            if (auto it = entries_.find(id); it != entries_.end()) Erase(it);
        } else {
            e->due = std::exchange(e->soon, false) ? Clock::now() : std::max(*next, Clock::now());
            Schedule(id, *e);
            wake_.notify_all();
        }
        idle_.notify_all();
    }
    if (spare) spareAlive_ = false;
}

}  // namespace virerud
