#pragma once
// Delayed and periodic duties run in deadline order, so that a watchdog, a status poll or a
// reminder costs an entry in a queue rather than a thread of its own. A duty gets a stop_token
// that is requested when its timer is cancelled; cancelling waits for a run in progress, except
// from inside that run.
//
// One fixed thread serves a lane at rest, where only slow periodic duties (reports, retries,
// every few seconds) are set and one of them may wait late behind another's HTTP call. While a
// timer that must keep its time is set (a single run, a watchdog or a poll with a period of at
// most a second), a spare thread runs beside it, so that one slow duty cannot hold that deadline
// back; the spare ends a little after the last such timer.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
    // A duty that takes its own pauses: the time until its next run, or nullopt to end.
    using SteppedDuty = std::function<std::optional<Clock::duration>(std::stop_token)>;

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
        // Brings the next run forward: at once while the timer waits, right after the run in
        // progress otherwise.
        void RunSoon();

    private:
        friend class TimerService;
        Timer(TimerService* service, std::uint64_t id) : service_(service), id_(id) {}
        TimerService* service_ = nullptr;
        std::uint64_t id_ = 0;
    };

    static constexpr Clock::duration kPromptPeriod = std::chrono::seconds(1);

    explicit TimerService(std::size_t fixedThreads = 1,
                          std::chrono::milliseconds spareLinger = std::chrono::milliseconds(2000));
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

    // Runs the duty after the first delay and then again after each pause it returns, until it
    // returns nullopt or is cancelled: a sequence of slow steps with retries between them (an
    // installation), which never brings the spare thread. A step that returns no pause is
    // followed by the next in the same run.
    [[nodiscard]] Timer Steps(Clock::duration first, SteppedDuty duty);

    // Threads alive now, the spare included.
    std::size_t threads() const;

private:
    // The next due time, given when the run began; nullopt ends the timer.
    using Run = std::function<std::optional<Clock::time_point>(std::stop_token, Clock::time_point began)>;

    struct Entry {
        Clock::time_point due;
        Run duty;
        std::stop_source stop;
        bool running = false;
        bool ended = false;
        bool prompt = false;  // must keep its time: the spare runs while it is set
        bool soon = false;    // run again at once after the run in progress
        std::thread::id runner;
    };

    using Queue = std::multimap<Clock::time_point, std::uint64_t>;

    Timer Add(Clock::time_point due, bool prompt, Run duty);
    static Run Periodic(Clock::duration period, PeriodicDuty duty);
    void Cancel(std::uint64_t id, bool wait);
    bool Pending(std::uint64_t id) const;
    void RunSoon(std::uint64_t id);
    void Work(bool spare);
    void Schedule(std::uint64_t id, Entry& e);    // caller holds mu_
    void Unschedule(std::uint64_t id, Entry& e);  // caller holds mu_
    void Erase(std::map<std::uint64_t, std::shared_ptr<Entry>>::iterator it);  // caller holds mu_
    void StartSpareIfNeeded();                                               // caller holds mu_

    mutable std::mutex mu_;
    std::condition_variable wake_;  // a new earliest deadline, or the end
    std::condition_variable idle_;  // a run finished
    std::map<std::uint64_t, std::shared_ptr<Entry>> entries_;
    Queue queue_;
    std::uint64_t nextId_ = 1;
    std::size_t prompt_ = 0;  // entries with prompt set
    Clock::time_point promptsEnded_{};  // when prompt_ last fell to zero: the spare's linger counts from it
    bool stopping_ = false;
    bool spareAlive_ = false;
    const std::chrono::milliseconds spareLinger_;
    std::jthread spare_;                 // guarded by mu_
    std::vector<std::jthread> threads_;  // last: they go before the state they use
};

}  // namespace virerud
