#pragma once
// The intercom's audio settings, taken from the gate parameters at start.

#include <chrono>
#include <string>

namespace virerud::intercom {

struct IntercomConfig {
    int SampleRate = 48000;
    int FrameSize = 480;  // samples per channel in each device buffer, Opus frame and queued buffer
    int Channels = 1;
    std::chrono::milliseconds OpusWriteDuration{10};  // stamped on each sent packet
    float InputGain = 20.0f;
    float OutputGain = 1.0f;

    // Samples in one buffer of FrameSize frames.
    std::size_t BufferSamples() const { return static_cast<std::size_t>(FrameSize) * static_cast<std::size_t>(Channels); }
};

// Settings Opus cannot code (rate, channel count or frame duration) would fail every frame
// silently; such settings are replaced by 48000 Hz, 480 frames, one channel. The warning to log
// is empty when the settings were usable.
struct CheckedConfig {
    IntercomConfig config;
    std::string warning;
};
CheckedConfig CheckConfig(const IntercomConfig& config);

}  // namespace virerud::intercom
