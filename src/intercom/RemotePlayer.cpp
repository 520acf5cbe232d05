/*
 * Turns a remote track's Opus packets into speaker frames of the engine's pool size. OnPacket
 * decodes into one reused buffer, applies the gain and passes pool-sized pieces to Queue, which
 * holds them back until the reserve is reached and from then on feeds the engine directly. One
 * mutex covers decoder, buffer and queue, so Stop waits for a packet in progress and nothing is
 * fed after it returns.
 */
#include "intercom/RemotePlayer.hpp"

#include <algorithm>
#include <cmath>

namespace virerud::intercom {

std::unique_ptr<RemotePlayer> RemotePlayer::Create(AudioEngine& engine, logger::LoggerSync& log) {
    const IntercomConfig& cfg = engine.config();
    auto decoder = opus::Decoder::Create(cfg.SampleRate, cfg.Channels);
    if (!decoder) {
        log.Errorf("failed to create opus decoder: %v", decoder.error().message());
        return nullptr;
    }
    log.Info("Start playing remote audio (Engine Pushed)");
    log.Info("Buffering audio...");
    return std::unique_ptr<RemotePlayer>(new RemotePlayer(engine, std::move(*decoder), log));
}

RemotePlayer::RemotePlayer(AudioEngine& engine, opus::Decoder decoder, logger::LoggerSync& log)
    : engine_(engine),
      decoder_(std::move(decoder)),
      log_(log),
      decoded_(static_cast<std::size_t>(engine.config().SampleRate / 1000 * opus::kMaxPacketMilliseconds) *
               static_cast<std::size_t>(engine.config().Channels)) {}

void RemotePlayer::OnPacket(std::span<const std::uint8_t> payload) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    auto frames = decoder_.Decode(payload, decoded_);
    // A packet that cannot be decoded is skipped and the decoder stays in use for the next one.
    if (!frames) {
        log_.Errorf("error decoding opus: %v", frames.error().message());
        return;
    }
    const float gain = engine_.config().OutputGain;
    const std::size_t total = static_cast<std::size_t>(*frames) * static_cast<std::size_t>(engine_.config().Channels);
    // The product is cut toward zero, then limited to 16 bits: with gain 1.5, 101 becomes 151 and
    // 30000 becomes 32767 instead of wrapping round.
    for (std::size_t i = 0; i < total; ++i)
        decoded_[i] = static_cast<std::int16_t>(std::clamp(std::trunc(decoded_[i] * gain), -32768.0f, 32767.0f));
    const std::size_t step = engine_.pool().samples();
    // A packet of 960 samples with a step of 480 makes two frames, at 0 and 480.
    for (std::size_t at = 0; at < total; at += step)
        Queue(std::span<const std::int16_t>(decoded_).subspan(at, std::min(step, total - at)));
}

// Called with the lock held.
void RemotePlayer::Queue(std::span<const std::int16_t> chunk) {
    PcmBuffer frame = engine_.pool().Take();
    std::copy(chunk.begin(), chunk.end(), frame.begin());
    // Pool buffers come back with old samples in them, so the tail behind a short last chunk must
    // be silenced.
    std::fill(frame.begin() + static_cast<std::ptrdiff_t>(chunk.size()), frame.end(), std::int16_t{0});
    if (filled_) {
        engine_.FeedSpeaker(std::move(frame));
        return;
    }
    if (queue_.size() >= kTrackQueue) {
        engine_.pool().Give(std::move(frame));
        return;
    }
    queue_.push_back(std::move(frame));
    if (queue_.size() < kPrefillFrames) return;
    log_.Info("Buffer filled, starting push to engine");
    // Not cleared again, so the reserve is built once per player. With 10 ms frames, eight of them
    // delay the start by 80 ms.
    filled_ = true;
    for (auto& f : queue_) engine_.FeedSpeaker(std::move(f));
    queue_.clear();
}

void RemotePlayer::Stop() {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& f : queue_) engine_.pool().Give(std::move(f));
    queue_.clear();
    log_.Info("Stop playing remote audio");
}

}  // namespace virerud::intercom
