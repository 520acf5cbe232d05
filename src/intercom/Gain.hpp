#pragma once
// Microphone gain with echo ducking, and the sample arithmetic around it.

#include <chrono>
#include <cstdint>
#include <span>

namespace virerud::intercom {

using AudioClock = std::chrono::steady_clock;

// The microphone is muted while the caller's voice is heard on the speaker and for
// `duckDuration` after (so the caller does not hear itself back), then fades in by `fadeStep`
// per frame up to the target. A gain above the target drops to it at once.
float computeInputGain(float currentGain, float targetGain, AudioClock::time_point lastSpeakerTime,
                       AudioClock::time_point now, AudioClock::duration duckDuration, float fadeStep);

// Multiplies every sample, clamping to the 16-bit range and truncating toward zero; a gain of 0
// or less silences the frame.
void ApplyGain(std::span<std::int16_t> samples, float gain);

// The largest absolute sample value.
int Peak(std::span<const std::int16_t> samples);

}  // namespace virerud::intercom
