#include "intercom/Sender.hpp"
#include "common/ThreadName.hpp"

#include <vector>

namespace virerud::intercom {
namespace {

// The largest packet libopus produces for one frame is 1275 bytes per stream; a few frames' worth
// leaves the encoder free to pick its size at any bit rate.
constexpr std::size_t kMaxPacket = 4000;

}  // namespace

Result<opus::Encoder> createOpusEncoder(const IntercomConfig& config) {
    return opus::Encoder::Create(config.SampleRate, config.Channels, opus::Application::Audio, config.SampleRate * 8);
}

Sender::Sender(AudioEngine& engine, opus::Encoder encoder, PacketSink sink, logger::LoggerSync& log)
    : engine_(engine), encoder_(std::move(encoder)), sink_(std::move(sink)), log_(log) {
    thread_ = std::jthread([this](std::stop_token st) {
        NameThisThread("audio-send");
        Run(st);
    });
}

Sender::~Sender() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

void Sender::Run(std::stop_token st) {
    log_.Info("Intercom send audio stream started");
    const IntercomConfig& cfg = engine_.config();
    std::vector<std::uint8_t> packet(kMaxPacket);
    while (auto frame = engine_.ReceiveMicFrame(st)) {
        const float gain = computeInputGain(engine_.CurrentInputGain(), cfg.InputGain, engine_.LastSpeakerActive(),
                                            AudioClock::now(), kDuckDuration, kFadeStep);
        engine_.SetCurrentInputGain(gain);
        ApplyGain(*frame, gain);
        auto size = encoder_.Encode(*frame, packet);
        engine_.pool().Give(std::move(*frame));
        if (!size) continue;  // a frame the encoder refused is dropped
        sink_(std::span(packet.data(), *size), cfg.OpusWriteDuration);
    }
    log_.Info("Intercom send audio stream closed");
}

}  // namespace virerud::intercom
