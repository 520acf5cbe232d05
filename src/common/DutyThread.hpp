#pragma once
// A slow duty on a thread of its own: its steps run one after another, each saying how long to
// pause before the next, until one ends the duty or its owner stops it. For work that waits on
// peers, downloads or commands (an installation, a schedule's downloads and restarts, a token
// renewal, a watch of the loops) and so must hold no timer of the lane's loop. A pause ends early
// when the duty is stopped or asked for its next step now.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace virerud {

class DutyThread {
public:
    using Clock = std::chrono::steady_clock;
    // The pause before the next step, or nullopt when the duty is over.
    using Step = std::function<std::optional<Clock::duration>(std::stop_token)>;

    DutyThread() = default;
    ~DutyThread() { Stop(); }
    DutyThread(const DutyThread&) = delete;
    DutyThread& operator=(const DutyThread&) = delete;

    // Stops the duty running now (waiting for its step), then runs this one: its first step
    // after `first`. Never called from a step of this duty.
    void Start(std::string name, Clock::duration first, Step step);
    // No further step starts; a step in progress sees its stop_token and is waited for. Never
    // called from a step of this duty: a step ends its duty by returning nullopt.
    void Stop();
    // Brings the next step forward: at once while the duty pauses, right after the step in
    // progress otherwise.
    void RunSoon();
    // True from Start until the duty ends or is stopped.
    bool Running() const;

private:
    struct State {
        std::mutex mu;
        std::condition_variable_any wake;
        bool soon = false;
        bool ended = false;
    };
    std::shared_ptr<State> state_;
    std::jthread thread_;
};

}  // namespace virerud
