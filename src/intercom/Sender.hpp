#pragma once
// The sending side of one call: takes microphone frames from the engine, applies the gain with
// echo ducking, encodes them with Opus and hands each packet to the call's local track.

#include "intercom/AudioEngine.hpp"
#include "lib/logger/LoggerSync.hpp"
#include "platform/opus/Codec.hpp"

#include <chrono>
#include <functional>
#include <span>
#include <thread>

namespace virerud::intercom {

// Takes one encoded packet and the duration it covers; must not block.
using PacketSink = std::function<void(std::span<const std::uint8_t> packet, std::chrono::nanoseconds duration)>;

// Ducking: the microphone stays muted this long after the speaker was last loud, then its gain
// climbs by the fade step per frame.
inline constexpr std::chrono::milliseconds kDuckDuration{250};
inline constexpr float kFadeStep = 0.2f;

// An encoder for the settings: application "audio", 8 bits per sample of bit rate.
Result<opus::Encoder> createOpusEncoder(const IntercomConfig& config);

class Sender {
public:
    // Starts sending at once; stops when destroyed.
    Sender(AudioEngine& engine, opus::Encoder encoder, PacketSink sink, logger::LoggerSync& log);
    ~Sender();
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

private:
    void Run(std::stop_token st);

    AudioEngine& engine_;
    opus::Encoder encoder_;
    PacketSink sink_;
    logger::LoggerSync& log_;
    std::jthread thread_;
};

}  // namespace virerud::intercom
