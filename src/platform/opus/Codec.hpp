#pragma once
// libopus encoder and decoder, each owning its state. Samples are interleaved 16-bit; sizes
// are counted in frames (samples per channel) where libopus counts them so.

#include "common/Result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

struct OpusEncoder;
struct OpusDecoder;

namespace virerud::opus {

// The rates, channel counts and frame durations (2.5 to 60 ms) libopus accepts.
bool ValidSampleRate(int rate);
bool ValidChannels(int channels);
bool ValidFrameSize(int rate, int frames);

// Longest packet duration Opus has: a decoder's buffer must hold this many frames.
inline constexpr int kMaxPacketMilliseconds = 120;

enum class Application { Voip, Audio, LowDelay };

class Encoder {
public:
    static Result<Encoder> Create(int sampleRate, int channels, Application application, int bitrate);

    Encoder(Encoder&& other) noexcept;
    Encoder& operator=(Encoder&& other) noexcept;
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    ~Encoder();

    // Encodes one frame of `pcm.size() / channels` frames into `packet`; returns the packet's
    // length.
    Result<std::size_t> Encode(std::span<const std::int16_t> pcm, std::span<std::uint8_t> packet);

    int channels() const { return channels_; }

private:
    Encoder(OpusEncoder* state, int channels) : state_(state), channels_(channels) {}
    OpusEncoder* state_ = nullptr;
    int channels_ = 1;
};

class Decoder {
public:
    static Result<Decoder> Create(int sampleRate, int channels);

    Decoder(Decoder&& other) noexcept;
    Decoder& operator=(Decoder&& other) noexcept;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder();

    // Decodes one packet into `pcm` (room for frames × channels samples), without forward error
    // correction; returns the number of frames decoded.
    Result<int> Decode(std::span<const std::uint8_t> packet, std::span<std::int16_t> pcm);

    int channels() const { return channels_; }

private:
    Decoder(OpusDecoder* state, int channels) : state_(state), channels_(channels) {}
    OpusDecoder* state_ = nullptr;
    int channels_ = 1;
};

}  // namespace virerud::opus
