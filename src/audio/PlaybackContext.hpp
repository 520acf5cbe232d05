#pragma once
// The open sound output that prompts are played on: the sound card, or a stand-in in tests.
// Used by one prompt at a time.

#include "common/Result.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace virerud::audio {

class PlaybackContext {
public:
    virtual ~PlaybackContext() = default;
    // Queues interleaved 16-bit stereo samples at 44 100 Hz; waits while the output is full, so
    // a call lasts about as long as the sound it makes room for.
    virtual Result<> Write(std::span<const std::int16_t> samples) = 0;
    // Waits until everything queued has been heard, or until `stopRequested` turns true.
    virtual Result<> Drain(const std::function<bool()>& stopRequested) = 0;
    // Silences whatever is still queued, at once.
    virtual void Discard() = 0;
};

using OpenPlaybackFunc = std::function<Result<std::unique_ptr<PlaybackContext>>()>;

}  // namespace virerud::audio
