/*
 * Falls back to one fixed format when Opus would refuse the rate, channel count or frame length.
 */
#include "intercom/IntercomConfig.hpp"

#include "platform/opus/Codec.hpp"

#include <fmt/format.h>

namespace virerud::intercom {

CheckedConfig CheckConfig(const IntercomConfig& config) {
    if (opus::ValidSampleRate(config.SampleRate) && opus::ValidChannels(config.Channels) &&
        opus::ValidFrameSize(config.SampleRate, config.FrameSize))
        return {config, {}};
    // Copying first keeps the gains and OpusWriteDuration; the three format values change
    // together, since a frame size is only valid for its rate.
    IntercomConfig usable = config;
    usable.SampleRate = 48000;
    usable.FrameSize = 480;
    usable.Channels = 1;
    return {usable, fmt::format("Intercom audio settings not usable by Opus ({} Hz, {} frames, {} channels), "
                                "using 48000 Hz, 480 frames, 1 channel",
                                config.SampleRate, config.FrameSize, config.Channels)};
}

}  // namespace virerud::intercom
