#pragma once
// A back-end call that a driver is waiting for. Its help alert falls due each time a full
// period passes without an answer. The back-end client's own time limit equals that period,
// so an unanswered call fails at the very moment its alert falls due; closing the call as
// unanswered then still owes the driver that alert, and exactly one of the waiting task and
// the caller shows it.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

namespace virerud::control {

class AnswerWait {
public:
    using Clock = std::chrono::steady_clock;

    explicit AnswerWait(Clock::duration period) : period_(period), periodStart_(Clock::now()) {}

    Clock::duration Period() const { return period_; }

    Clock::time_point PeriodStart() const {
        std::scoped_lock lock(mutex_);
        return periodStart_;
    }

    bool Closed() const { return closed_.load(); }

    // The waiting task's turn to show the alert of the period that just ended; starts the next
    // period. False once the call has ended.
    bool ClaimAlert() {
        std::scoped_lock lock(mutex_);
        if (closed_.load()) return false;
        periodStart_ = Clock::now();
        return true;
    }

    // Marks the call ended. True when it ended without an answer after a full period whose
    // alert the waiting task has not shown.
    bool Close(bool unanswered) {
        std::scoped_lock lock(mutex_);
        if (closed_.exchange(true)) return false;
        return unanswered && Clock::now() - periodStart_ >= period_;
    }

private:
    mutable std::mutex mutex_;
    const Clock::duration period_;
    Clock::time_point periodStart_;
    std::atomic<bool> closed_{false};
};

// Stops the answer-wait alerts on every way out of a flow.
struct AnswerWaitGuard {
    std::shared_ptr<AnswerWait> wait;
    explicit AnswerWaitGuard(std::shared_ptr<AnswerWait> w) : wait(std::move(w)) {}
    ~AnswerWaitGuard() { (void)wait->Close(false); }
    AnswerWaitGuard(const AnswerWaitGuard&) = delete;
    AnswerWaitGuard& operator=(const AnswerWaitGuard&) = delete;
};

}  // namespace virerud::control
