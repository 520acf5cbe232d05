#pragma once
// A back-end call that a driver is waiting for. Its help alert falls due each time a full
// period passes without an answer. The back-end client's own time limit equals that period,
// so an unanswered call fails at the very moment its alert falls due; closing the call as
// unanswered then still owes the driver that alert, and exactly one of the alert timer and
// the caller shows it.

#include "common/TimerService.hpp"
#include "control/LaneDisplay.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace virerud::control {

class AnswerWait {
public:
    using Clock = std::chrono::steady_clock;

    explicit AnswerWait(Clock::duration period) : period_(period), periodStart_(Clock::now()) {}

    Clock::duration Period() const { return period_; }

    // The timer that shows the alerts; cancelled when the call ends.
    void SetAlerts(TimerService::Timer alerts) { alerts_ = std::move(alerts); }

    // The alert timer's turn to show the alert of the period that just ended; starts the next
    // period. False once the call has ended.
    bool ClaimAlert() {
        std::scoped_lock lock(mutex_);
        if (closed_.load()) return false;
        periodStart_ = Clock::now();
        return true;
    }

    // Marks the call ended and stops the alerts, waiting for one being shown. True when it
    // ended without an answer after a full period whose alert the timer has not shown.
    bool Close(bool unanswered) {
        bool owed = false;
        {
            std::scoped_lock lock(mutex_);
            if (closed_.exchange(true)) return false;
            owed = unanswered && Clock::now() - periodStart_ >= period_;
        }
        // Outside the lock: the alert being shown takes it in ClaimAlert.
        alerts_.Cancel();
        return owed;
    }

private:
    mutable std::mutex mutex_;
    const Clock::duration period_;
    Clock::time_point periodStart_;
    std::atomic<bool> closed_{false};
    TimerService::Timer alerts_;  // set once by the caller before any Close
};

// Stops the answer-wait alerts on every way out of a flow.
struct AnswerWaitGuard {
    std::shared_ptr<AnswerWait> wait;
    explicit AnswerWaitGuard(std::shared_ptr<AnswerWait> w) : wait(std::move(w)) {}
    ~AnswerWaitGuard() { (void)wait->Close(false); }
    AnswerWaitGuard(const AnswerWaitGuard&) = delete;
    AnswerWaitGuard& operator=(const AnswerWaitGuard&) = delete;
};

// Starts the waits of the flows' back-end calls, each with the help alert on the display.
class AnswerWaits {
public:
    // The period is the back end's time limit in seconds, at least one.
    AnswerWaits(TimerService& timers, LaneDisplay& display, std::function<std::int64_t()> timeoutSeconds)
        : timers_(timers), display_(display), timeoutSeconds_(std::move(timeoutSeconds)) {}

    // Shows the 911 alert every period until the returned wait is closed.
    std::shared_ptr<AnswerWait> Start();
    // The alert a closed wait still owes the driver.
    void ShowAlert();

private:
    TimerService& timers_;
    LaneDisplay& display_;
    std::function<std::int64_t()> timeoutSeconds_;
};

}  // namespace virerud::control
