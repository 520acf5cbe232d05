#pragma once
// Runs the card session's polls on a thread of its own, and only while a visit wants them: the
// thread starts when woken and ends when a poll finds no visit to serve, so an idle lane keeps
// none and a poll that waits seconds for a card never holds another duty back.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace virerud::payment {

class VisitPoller {
public:
    // One poll; true while a visit still wants polling.
    using Poll = std::function<bool()>;

    VisitPoller(std::string threadName, std::chrono::milliseconds period, Poll poll);
    // Stops, waiting for a poll in progress.
    ~VisitPoller() { Stop(); }
    VisitPoller(const VisitPoller&) = delete;
    VisitPoller& operator=(const VisitPoller&) = delete;

    // Polls at once, or right after the poll in progress; starts the thread when none runs.
    void Wake();
    // Starts polling when no thread runs; a running one keeps its pace.
    void Ensure();
    // Ends polling for good, waiting for a poll in progress; never called from a poll.
    void Stop();
    bool Running() const;

private:
    void StartLocked();  // caller holds mu_
    void Loop(std::stop_token st);

    const std::string threadName_;
    const std::chrono::milliseconds period_;
    const Poll poll_;
    mutable std::mutex mu_;
    std::condition_variable_any wake_;
    bool running_ = false;  // guarded by mu_
    bool soon_ = false;     // guarded by mu_
    bool stopped_ = false;  // guarded by mu_
    std::jthread thread_;   // guarded by mu_
};

}  // namespace virerud::payment
