#pragma once
// Holds a stream to real time: one buffer per period, at most `lead` periods ahead of the clock.
// A caller that fell far behind starts afresh instead of catching up in a burst. The simulated
// sound devices keep a card's time with it; the audio engine's threads use one at a higher rate
// to keep a device that stopped blocking from spinning them.

#include <chrono>
#include <thread>

namespace virerud::intercom {

class Pacer {
public:
    using Clock = std::chrono::steady_clock;

    Pacer(int frames, int rate, int lead = 0)
        : period_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(frames) / rate))),
          lead_(lead * period_),
          next_(Clock::now()) {}

    // Accounts for one buffer and waits until it is due, less the allowed lead.
    void Wait() {
        next_ += period_;
        const auto now = Clock::now();
        if (next_ + 5 * period_ < now) next_ = now;
        std::this_thread::sleep_until(next_ - lead_);
    }

private:
    Clock::duration period_;
    Clock::duration lead_;
    Clock::time_point next_;
};

}  // namespace virerud::intercom
