#pragma once
// The two sound streams of the intercom and the backend that opens them: the board's sound
// devices or the simulated ones. A read blocks until its buffer is captured and a write until the
// device has room for its buffer: the engine's microphone and speaker threads are paced by them.

#include "common/Result.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace virerud::intercom {

struct StreamFormat {
    int inputChannels = 0;
    int outputChannels = 0;
    int framesPerBuffer = 480;
    int sampleRate = 48000;
};

class Stream {
public:
    virtual ~Stream() = default;
    // Fills `samples` with the next buffer (frames × channels, interleaved).
    virtual Result<> Read(std::span<std::int16_t> samples) = 0;
    // Plays one buffer (frames × channels, interleaved).
    virtual Result<> Write(std::span<const std::int16_t> samples) = 0;
};

class AudioBackend {
public:
    virtual ~AudioBackend() = default;
    // Prepares the sound library; called once before the first Open.
    virtual Result<> Initialize() = 0;
    virtual Result<std::unique_ptr<Stream>> Open(const StreamFormat& format) = 0;
};

}  // namespace virerud::intercom
