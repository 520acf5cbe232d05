/*
 * Works out the microphone gain for each frame and does the sample arithmetic; no state is kept
 * here, so the caller passes the last gain back in.
 */
#include "intercom/Gain.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace virerud::intercom {

float computeInputGain(float currentGain, float targetGain, AudioClock::time_point lastSpeakerTime,
                       AudioClock::time_point now, AudioClock::duration duckDuration, float fadeStep) {
    // Returning 0 also restarts the fade: with a step of 0.25 and a target of 1, the next gains
    // are 0.25, 0.5, 0.75 and 1.
    if (now - lastSpeakerTime < duckDuration) return 0.0f;
    if (currentGain < targetGain) return std::min(currentGain + fadeStep, targetGain);
    if (currentGain > targetGain) return targetGain;
    return currentGain;
}

void ApplyGain(std::span<std::int16_t> samples, float gain) {
    if (gain <= 0.0f) {
        std::fill(samples.begin(), samples.end(), std::int16_t{0});
        return;
    }
    for (auto& s : samples) {
        const double v = std::trunc(static_cast<double>(s) * gain);
        // Clamped before the cast: 20000 at gain 2 is 40000, stored as 32767.
        s = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
}

int Peak(std::span<const std::int16_t> samples) {
    int peak = 0;
    // Widened to int first, so -32768 gives 32768.
    for (auto s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
    return peak;
}

}  // namespace virerud::intercom
