/*
 * Wraps libopus encoder and decoder states as move-only owners, and checks stream parameters
 * against what the codec takes. Create builds a state and turns a failure into an Error; Encode
 * and Decode then convert span sizes, counted in samples over all channels, into the per-channel
 * frames libopus expects. Each state carries over from packet to packet, so one object should
 * serve one stream.
 */
#include "platform/opus/Codec.hpp"

#include <fmt/format.h>
#include <opus/opus.h>

#include <utility>

namespace virerud::opus {
namespace {

Error OpusError(int code) { return Error(opus_strerror(code)); }

int ApplicationConstant(Application a) {
    switch (a) {
        case Application::Voip: return OPUS_APPLICATION_VOIP;
        case Application::Audio: return OPUS_APPLICATION_AUDIO;
        case Application::LowDelay: return OPUS_APPLICATION_RESTRICTED_LOWDELAY;
    }
    // Reached only by a value outside the enumerators.
    return OPUS_APPLICATION_AUDIO;
}

}  // namespace

bool ValidSampleRate(int rate) {
    return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

bool ValidChannels(int channels) { return channels == 1 || channels == 2; }

// At 48000 Hz, 960 frames give 384000 / 48000 = 8 units, which is 20 ms and valid. 4800 frames
// give 40 units, or 100 ms, and are refused.
bool ValidFrameSize(int rate, int frames) {
    if (!ValidSampleRate(rate) || frames <= 0) return false;
    // 2.5, 5, 10, 20, 40 or 60 ms: in 400ths of a second, 1, 2, 4, 8, 16 or 24.
    const long units = static_cast<long>(frames) * 400;
    // Without this test the division would round odd sizes into valid ones: 1000 frames at 48000
    // Hz is 8.33 units and would pass as 8.
    if (units % rate != 0) return false;
    switch (units / rate) {
        case 1: case 2: case 4: case 8: case 16: case 24: return true;
        default: return false;
    }
}

Result<Encoder> Encoder::Create(int sampleRate, int channels, Application application, int bitrate) {
    int rc = OPUS_OK;
    OpusEncoder* state = opus_encoder_create(sampleRate, channels, ApplicationConstant(application), &rc);
    if (rc != OPUS_OK || !state) return std::unexpected(OpusError(rc));
    // Takes ownership before the bitrate is set, so a refused bitrate still destroys the state.
    Encoder encoder(state, channels);
    if (rc = opus_encoder_ctl(state, OPUS_SET_BITRATE(bitrate)); rc != OPUS_OK) return std::unexpected(OpusError(rc));
    return encoder;
}

Encoder::Encoder(Encoder&& other) noexcept : state_(std::exchange(other.state_, nullptr)), channels_(other.channels_) {}

Encoder& Encoder::operator=(Encoder&& other) noexcept {
    if (this != &other) {
        if (state_) opus_encoder_destroy(state_);
        state_ = std::exchange(other.state_, nullptr);
        channels_ = other.channels_;
    }
    return *this;
}

Encoder::~Encoder() {
    if (state_) opus_encoder_destroy(state_);
}

Result<std::size_t> Encoder::Encode(std::span<const std::int16_t> pcm, std::span<std::uint8_t> packet) {
    // Stereo input of 1920 samples is 960 frames. The division cannot be by zero, since libopus
    // refuses to create a state with other than 1 or 2 channels.
    const int frames = static_cast<int>(pcm.size()) / channels_;
    const opus_int32 n = opus_encode(state_, pcm.data(), frames, packet.data(), static_cast<opus_int32>(packet.size()));
    if (n < 0) return std::unexpected(OpusError(n));
    return static_cast<std::size_t>(n);
}

Result<Decoder> Decoder::Create(int sampleRate, int channels) {
    int rc = OPUS_OK;
    OpusDecoder* state = opus_decoder_create(sampleRate, channels, &rc);
    if (rc != OPUS_OK || !state) return std::unexpected(OpusError(rc));
    return Decoder(state, channels);
}

Decoder::Decoder(Decoder&& other) noexcept : state_(std::exchange(other.state_, nullptr)), channels_(other.channels_) {}

Decoder& Decoder::operator=(Decoder&& other) noexcept {
    if (this != &other) {
        if (state_) opus_decoder_destroy(state_);
        state_ = std::exchange(other.state_, nullptr);
        channels_ = other.channels_;
    }
    return *this;
}

Decoder::~Decoder() {
    if (state_) opus_decoder_destroy(state_);
}

Result<int> Decoder::Decode(std::span<const std::uint8_t> packet, std::span<std::int16_t> pcm) {
    // Capacity per channel: 120 ms of 48000 Hz stereo needs 11520 samples, giving room for 5760
    // frames.
    const int room = static_cast<int>(pcm.size()) / channels_;
    // An empty packet counts as a lost one: libopus then conceals the gap, filling `room` frames.
    const int n = opus_decode(state_, packet.data(), static_cast<opus_int32>(packet.size()), pcm.data(), room, 0);
    if (n < 0) return std::unexpected(OpusError(n));
    return n;
}

}  // namespace virerud::opus
