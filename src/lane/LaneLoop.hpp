#pragma once
// The lane's event loop: one thread runs every step that decides what the lane does (sensor
// edges, barrier commands, watchdogs, relay pulse ends, periodic duties), in the order they
// arrive, and never blocks. Work that waits on a peer or a device runs off the loop (an Offload)
// and posts what it learnt back; an answer for a visit that has since moved on is dropped here,
// in one place (PostForVisit).
//
// Events and timers may be posted from any thread. The queue is bounded: an event that finds it
// full is refused and counted, never queued without limit. A manual loop has no thread and a
// clock of its own; a test posts, advances the clock and runs what is due on its own thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace virerud::lane {

// Runs blocking work off the loop; false when its queue is full and the work was not taken.
using Offload = std::function<bool(std::function<void()>)>;

class LaneLoop {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using Task = std::function<void()>;

    struct Options {
        std::size_t capacity = 1024;  // events waiting at most
        const char* name = "lane-loop";
    };
    struct ManualTag {};
    static constexpr ManualTag kManual{};

    explicit LaneLoop(Options options);
    LaneLoop() : LaneLoop(Options{}) {}
    // No thread: the caller runs what is due with RunPending and Advance, on a clock that starts
    // at `start` and moves only with Advance.
    explicit LaneLoop(ManualTag, std::size_t capacity = 1024, TimePoint start = TimePoint{} + std::chrono::hours(1));
    ~LaneLoop() { Stop(); }
    LaneLoop(const LaneLoop&) = delete;
    LaneLoop& operator=(const LaneLoop&) = delete;

    // Ends the loop's thread after the step in progress; events and timers left are dropped and
    // later ones refused. Never called from the loop.
    void Stop();

    // Queues the task; false when the queue is full or the loop has stopped.
    bool Post(Task task);
    // Runs the task now when called on the loop, else posts it.
    bool Dispatch(Task task);
    // True on the thread that runs the loop's steps (for a manual loop: inside RunPending/Advance).
    bool InLoop() const;
    TimePoint Now() const;
    // Events refused because the queue was full.
    std::uint64_t refused() const;
    // Stop has been called: nothing runs on the loop any more.
    bool Stopped() const;

    // A timer's handle: cancels it when it goes. Cancelling never waits; a run already under way
    // on the loop finishes.
    class Timer {
    public:
        Timer() = default;
        Timer(Timer&& other) noexcept { *this = std::move(other); }
        Timer& operator=(Timer&& other) noexcept;
        Timer(const Timer&) = delete;
        Timer& operator=(const Timer&) = delete;
        ~Timer() { Cancel(); }
        void Cancel();
        bool Pending() const;

    private:
        friend class LaneLoop;
        Timer(LaneLoop* loop, std::uint64_t id) : loop_(loop), id_(id) {}
        LaneLoop* loop_ = nullptr;
        std::uint64_t id_ = 0;
    };

    [[nodiscard]] Timer After(Clock::duration delay, Task task);
    // The same without a handle: only Stop drops it. From any thread, never refused.
    void PostAfter(Clock::duration delay, Task task);
    // Runs after `first`, then every `period` counted from the last due time (a late run does
    // not shift the rest).
    [[nodiscard]] Timer Every(Clock::duration period, Task task, Clock::duration first);

    // The visit counter the lane keeps; an answer posted for an earlier visit is dropped.
    void SetVisitSource(std::function<std::uint64_t()> current);
    // Posts `task` to run only if the lane is still at `visit` when it runs.
    bool PostForVisit(std::uint64_t visit, Task task);

    // Manual loop only. RunPending runs queued events and due timers until none is left and
    // returns how many ran; Advance moves the clock in steps to each timer due within `by`,
    // running it and what it posts.
    std::size_t RunPending();
    void Advance(Clock::duration by);

private:
    struct Entry {
        TimePoint due;
        Clock::duration period{};  // zero: a single run
        std::shared_ptr<Task> task;
    };

    void Work();
    void Cancel(std::uint64_t id);
    bool Pending(std::uint64_t id) const;
    Timer Add(TimePoint due, Clock::duration period, Task task);
    // Takes one queued event or due timer under the lock and runs it without; false when none.
    bool RunOne(std::unique_lock<std::mutex>& lock);

    const bool manual_;
    const std::size_t capacity_;
    const char* name_;
    mutable std::mutex mu_;
    std::condition_variable wake_;
    std::deque<Task> events_;
    std::map<std::uint64_t, Entry> timers_;
    std::multimap<TimePoint, std::uint64_t> due_;
    std::uint64_t nextId_ = 1;
    std::uint64_t refused_ = 0;
    bool stopping_ = false;
    TimePoint manualNow_;
    std::thread::id runner_;  // the thread running a step now (manual) or the loop's thread
    std::function<std::uint64_t()> visit_;
    std::thread thread_;  // last: starts once the state above is built
};

}  // namespace virerud::lane
