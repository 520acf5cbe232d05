#pragma once
// The two sound streams of the intercom and the backend that opens them: the board's sound
// devices or the simulated ones. A device's read blocks until its buffer is captured; a write
// never waits long (a full device drops the buffer). The engine's one loop serves both and holds
// itself to real time, for streams that return at once.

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
    // How many buffers the engine may run ahead of the clock: room for a device's own buffering,
    // so that a device that blocks is never held back by the engine's pacing.
    virtual int BuffersAhead() const { return 0; }
};

}  // namespace virerud::intercom
