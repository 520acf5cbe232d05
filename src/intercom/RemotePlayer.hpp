#pragma once
// The receiving side of one remote Opus track: decodes each packet, applies the output gain,
// cuts the samples into engine frames and, once a few frames have gathered (a small jitter
// reserve), feeds them to the engine's speaker queue as they arrive.

#include "intercom/AudioEngine.hpp"
#include "lib/logger/LoggerSync.hpp"
#include "platform/opus/Codec.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <span>

namespace virerud::intercom {

class RemotePlayer {
public:
    static constexpr std::size_t kTrackQueue = 20;
    static constexpr std::size_t kPrefillFrames = 8;

    // Logs "failed to create opus decoder: %v" and gives nothing when no decoder can be made.
    static std::unique_ptr<RemotePlayer> Create(AudioEngine& engine, logger::LoggerSync& log);
    ~RemotePlayer() { Stop(); }
    RemotePlayer(const RemotePlayer&) = delete;
    RemotePlayer& operator=(const RemotePlayer&) = delete;

    // One packet of the track, in arrival order.
    void OnPacket(std::span<const std::uint8_t> payload);
    // The call has ended: frames still held go back to the pool; later packets are ignored.
    void Stop();

    bool Filled() {
        std::lock_guard lock(mutex_);
        return filled_;
    }

private:
    RemotePlayer(AudioEngine& engine, opus::Decoder decoder, logger::LoggerSync& log);
    void Queue(std::span<const std::int16_t> chunk);

    AudioEngine& engine_;
    opus::Decoder decoder_;
    logger::LoggerSync& log_;
    std::vector<std::int16_t> decoded_;  // room for the longest Opus packet

    std::mutex mutex_;
    std::deque<PcmBuffer> queue_;  // frames held until the reserve is filled
    bool filled_ = false;
    bool stopped_ = false;
};

}  // namespace virerud::intercom
