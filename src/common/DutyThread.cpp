/*
 * Runs a step function repeatedly on one thread, sleeping between steps for as long as the last
 * step asked. Owner and thread share a State, whose mutex guards the early-wake and ended flags.
 */
#include "common/DutyThread.hpp"

#include "common/ThreadName.hpp"

namespace virerud {

void DutyThread::Start(std::string name, Clock::duration first, Step step) {
    Stop();
    auto state = std::make_shared<State>();
    state_ = state;
    thread_ = std::jthread([state, name = std::move(name), first, step = std::move(step)](std::stop_token st) {
        NameThisThread(name);
        Clock::duration pause = first;
        for (;;) {
            {
                std::unique_lock lock(state->mu);
                // A RunSoon made during a step leaves soon set, so this wait returns at once;
                // several such calls merge into one step.
                state->wake.wait_for(lock, st, pause, [&] { return state->soon; });
                state->soon = false;
            }
            // A stop also ends the wait, so it is checked before the step runs.
            if (st.stop_requested()) break;
            const std::optional<Clock::duration> next = step(st);
            if (!next) break;
            pause = *next;
        }
        std::lock_guard lock(state->mu);
        state->ended = true;
    });
}

void DutyThread::Stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

void DutyThread::RunSoon() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mu);
        state_->soon = true;
    }
    state_->wake.notify_all();
}

bool DutyThread::Running() const {
    if (!state_ || thread_.get_stop_token().stop_requested()) return false;
    std::lock_guard lock(state_->mu);
    return !state_->ended;
}

}  // namespace virerud
