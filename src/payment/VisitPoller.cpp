#include "payment/VisitPoller.hpp"

#include "common/ThreadName.hpp"

#include <algorithm>

namespace virerud::payment {

VisitPoller::VisitPoller(std::string threadName, std::chrono::milliseconds period, Poll poll)
    : threadName_(std::move(threadName)), period_(period), poll_(std::move(poll)) {}

void VisitPoller::Wake() {
    std::lock_guard lock(mu_);
    soon_ = true;
    if (running_) {
        wake_.notify_all();
        return;
    }
    StartLocked();
}

void VisitPoller::Ensure() {
    std::lock_guard lock(mu_);
    if (!running_) StartLocked();
}

bool VisitPoller::Running() const {
    std::lock_guard lock(mu_);
    return running_;
}

void VisitPoller::StartLocked() {
    if (stopped_) return;
    // A thread that found no visit has said so under the lock and takes it no more: it is
    // ending, and joining it takes no longer than its return.
    if (thread_.joinable()) thread_.join();
    running_ = true;
    thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
}

void VisitPoller::Stop() {
    std::jthread ending;
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
        ending = std::move(thread_);
    }
    ending.request_stop();
    wake_.notify_all();
    if (ending.joinable()) ending.join();
}

void VisitPoller::Loop(std::stop_token st) {
    NameThisThread(threadName_);
    using Clock = std::chrono::steady_clock;
    for (;;) {
        {
            std::lock_guard lock(mu_);
            soon_ = false;
        }
        const auto began = Clock::now();
        const bool visit = poll_();
        std::unique_lock lock(mu_);
        // A wake that came during the poll (a reset's chores, a switch to deduct) is served
        // before the thread may end.
        if ((!visit && !soon_) || st.stop_requested()) {
            running_ = false;
            return;
        }
        wake_.wait_until(lock, st, began + period_, [&] { return soon_; });
        if (st.stop_requested()) {
            running_ = false;
            return;
        }
    }
}

}  // namespace virerud::payment
