#pragma once
// A back-end call that a driver is waiting for. Its help alert falls due each time a full
// period passes without an answer, by a timer on the lane's loop. The back-end client's own
// time limit equals that period, so an unanswered call fails at the very moment its alert
// falls due; closing the call as unanswered then still owes the driver that alert, and exactly
// one of the alert timer and the caller shows it.

#include "control/LaneDisplay.hpp"
#include "lane/LaneLoop.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace virerud::control {

class AnswerWait {
public:
    using Clock = lane::LaneLoop::Clock;

    AnswerWait(lane::LaneLoop& loop, Clock::duration period)
        : loop_(loop), period_(period), periodStart_(loop.Now()) {}

    Clock::duration Period() const { return period_; }

    // The timer that shows the alerts; cancelled when the call ends.
    void SetAlerts(lane::LaneLoop::Timer alerts) { alerts_ = std::move(alerts); }

    // The alert timer's turn: shows the alert of the period that just ended and starts the
    // next period; false once the call has ended. Shown under the lock, so a Close from
    // another thread returns only after it and the caller's next screen follows the alert.
    bool ShowIfOpen(const std::function<void()>& show) {
        std::scoped_lock lock(mutex_);
        if (closed_) return false;
        periodStart_ = loop_.Now();
        show();
        return true;
    }

    // Marks the call ended and stops the alerts. True when it ended without an answer after a
    // full period whose alert the timer has not shown.
    bool Close(bool unanswered) {
        {
            std::scoped_lock lock(mutex_);
            if (closed_) return false;
            closed_ = true;
        }
        alerts_.Cancel();
        std::scoped_lock lock(mutex_);
        return unanswered && loop_.Now() - periodStart_ >= period_;
    }

private:
    lane::LaneLoop& loop_;
    std::mutex mutex_;
    const Clock::duration period_;
    Clock::time_point periodStart_;  // guarded by mutex_
    bool closed_ = false;            // guarded by mutex_
    lane::LaneLoop::Timer alerts_;   // set once by the caller before any Close
};

// Stops the answer-wait alerts on every way out of a flow.
struct AnswerWaitGuard {
    std::shared_ptr<AnswerWait> wait;
    explicit AnswerWaitGuard(std::shared_ptr<AnswerWait> w) : wait(std::move(w)) {}
    ~AnswerWaitGuard() {
        if (wait) (void)wait->Close(false);
    }
    AnswerWaitGuard(AnswerWaitGuard&&) = default;
    AnswerWaitGuard(const AnswerWaitGuard&) = delete;
    AnswerWaitGuard& operator=(const AnswerWaitGuard&) = delete;
};

// Starts the waits of the flows' back-end calls, each with the help alert on the display. A
// wait may be started and closed on the loop or on any other thread.
class AnswerWaits {
public:
    // The period is the back end's time limit in seconds, at least one.
    AnswerWaits(lane::LaneLoop& loop, LaneDisplay& display, std::function<std::int64_t()> timeoutSeconds)
        : loop_(loop), display_(display), timeoutSeconds_(std::move(timeoutSeconds)) {}

    // Shows the 911 alert every period until the returned wait is closed.
    std::shared_ptr<AnswerWait> Start();
    // The alert a closed wait still owes the driver.
    void ShowAlert();

private:
    lane::LaneLoop& loop_;
    LaneDisplay& display_;
    std::function<std::int64_t()> timeoutSeconds_;
};

}  // namespace virerud::control
