#pragma once
// Delayed and periodic duties run by a small fixed set of threads in deadline order, so that a
// watchdog, a status poll or a reminder costs an entry in a queue rather than a thread of its
// own. A duty gets a stop_token that is requested when its timer is cancelled; cancelling waits
// for a run in progress, except from inside that run. Several threads keep one slow duty (an
// HTTP call) from delaying every other deadline.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace virerud {

class TimerService {
public:
    using Clock = std::chrono::steady_clock;
    // A periodic duty returns false to end its timer.
    using PeriodicDuty = std::function<bool(std::stop_token)>;
    using Duty = std::function<void(std::stop_token)>;

    // Cancels its timer when it goes, waiting for a run in progress; it must not outlive the
    // service that made it.
    class Timer {
    public:
        Timer() = default;
        Timer(Timer&& other) noexcept { *this = std::move(other); }
        // Replacing a timer cancels the old one without waiting (see CancelWithoutWaiting), so a
        // new timer can be set under a lock that the old one's run may take.
        Timer& operator=(Timer&& other) noexcept;
        Timer(const Timer&) = delete;
        Timer& operator=(const Timer&) = delete;
        ~Timer() { Cancel(); }

        // No further run starts; a run in progress is asked to stop and waited for, unless this
        // is called from inside it.
        void Cancel();
        // No further run starts; a run in progress is asked to stop but not waited for, so
        // whatever it uses must outlive it by other means.
        void CancelWithoutWaiting();
        // True while the timer has not been cancelled, ended or fired its single run.
        bool Pending() const;

    private:
        friend class TimerService;
        Timer(TimerService* service, std::uint64_t id) : service_(service), id_(id) {}
        TimerService* service_ = nullptr;
        std::uint64_t id_ = 0;
    };

    explicit TimerService(std::size_t threads = 2);
    ~TimerService() { Shutdown(); }
    TimerService(const TimerService&) = delete;
    TimerService& operator=(const TimerService&) = delete;

    // Cancels every timer, waits for runs in progress and ends the threads; timers set later
    // never run. For owners whose duties use state that goes before the service does. Never
    // called from a duty.
    void Shutdown();

    // Runs the duty once after the delay.
    [[nodiscard]] Timer After(Clock::duration delay, Duty duty);
    // The same without a handle: only Shutdown cancels it.
    void Post(Clock::duration delay, Duty duty);
    // Runs the duty after the first delay and then one period after each run began (or at once
    // when a run took longer), until it returns false or is cancelled. Runs of one timer never
    // overlap.
    [[nodiscard]] Timer Every(Clock::duration period, PeriodicDuty duty, Clock::duration first);
    [[nodiscard]] Timer Every(Clock::duration period, PeriodicDuty duty) { return Every(period, std::move(duty), period); }

private:
    struct Entry {
        Clock::time_point due;
        Clock::duration period{};  // zero: runs once
        PeriodicDuty duty;
        std::stop_source stop;
        bool running = false;
        bool ended = false;
        std::thread::id runner;
    };

    Timer Add(Clock::time_point due, Clock::duration period, PeriodicDuty duty);
    void Cancel(std::uint64_t id, bool wait);
    bool Pending(std::uint64_t id) const;
    void Work();
    void Schedule(std::uint64_t id, Entry& e);

    mutable std::mutex mu_;
    std::condition_variable wake_;  // a new earliest deadline, or the end
    std::condition_variable idle_;  // a run finished
    std::map<std::uint64_t, std::shared_ptr<Entry>> entries_;
    std::multimap<Clock::time_point, std::uint64_t> queue_;
    std::uint64_t nextId_ = 1;
    bool stopping_ = false;
    std::vector<std::jthread> threads_;  // last: they go before the state they use
};

}  // namespace virerud
