#pragma once
// One open PortAudio stream on the default input or output device, read or written a buffer at
// a time with blocking calls, 16-bit interleaved samples. Stopped and closed when destroyed.

#include "common/Result.hpp"
#include "platform/portaudio/Library.hpp"

#include <cstdint>
#include <span>

namespace virerud::portaudio {

struct StreamSettings {
    int inputChannels = 0;
    int outputChannels = 0;
    int framesPerBuffer = 480;
    double sampleRate = 48000;
};

class BlockingStream {
public:
    // Opens and starts the stream; a failed start closes it again.
    static Result<BlockingStream> Open(Library::Handle library, const StreamSettings& settings);

    BlockingStream(BlockingStream&& other) noexcept;
    BlockingStream& operator=(BlockingStream&& other) noexcept;
    BlockingStream(const BlockingStream&) = delete;
    BlockingStream& operator=(const BlockingStream&) = delete;
    ~BlockingStream();

    // Fills `samples` (frames × input channels). An input overflow still delivers the buffer and
    // is not an error: a few samples lost before it are no reason to drop this one.
    Result<> Read(std::span<std::int16_t> samples);
    // Plays `samples` (frames × output channels). An output underflow means the device ran dry
    // before; the buffer itself is played, so that is no error either.
    Result<> Write(std::span<const std::int16_t> samples);

    const StreamSettings& settings() const { return settings_; }

private:
    BlockingStream(Library::Handle library, void* stream, StreamSettings settings)
        : library_(std::move(library)), stream_(stream), settings_(settings) {}
    void Close();

    Library::Handle library_;
    void* stream_ = nullptr;  // PaStream
    StreamSettings settings_;
};

}  // namespace virerud::portaudio
