#include "platform/portaudio/BlockingStream.hpp"

#include "platform/portaudio/QuietSoundLibraries.hpp"

#include <portaudio.h>

#include <utility>

namespace virerud::portaudio {

Result<BlockingStream> BlockingStream::Open(Library::Handle library, const StreamSettings& settings) {
    PaStream* raw = nullptr;
    {
        QuietSoundLibraries quiet;
        // The null callback is what selects blocking reads and writes.
        PaError rc = Pa_OpenDefaultStream(&raw, settings.inputChannels, settings.outputChannels, paInt16,
                                          settings.sampleRate, static_cast<unsigned long>(settings.framesPerBuffer),
                                          nullptr, nullptr);
        if (rc != paNoError) return Fail(ErrorText(rc));
        if (rc = Pa_StartStream(raw); rc != paNoError) {
            // No BlockingStream owns the stream yet, so no destructor would close it.
            Pa_CloseStream(raw);
            return Fail(ErrorText(rc));
        }
    }
    return BlockingStream(std::move(library), raw, settings);
}

BlockingStream::BlockingStream(BlockingStream&& other) noexcept
    : library_(std::move(other.library_)), stream_(std::exchange(other.stream_, nullptr)), settings_(other.settings_) {}

BlockingStream& BlockingStream::operator=(BlockingStream&& other) noexcept {
    if (this != &other) {
        // Must come before library_ is replaced: the old handle may be the last one, and dropping
        // it terminates PortAudio.
        Close();
        stream_ = std::exchange(other.stream_, nullptr);
        library_ = std::move(other.library_);
        settings_ = other.settings_;
    }
    return *this;
}

BlockingStream::~BlockingStream() { Close(); }

void BlockingStream::Close() {
    if (!stream_) return;
    // Stopping lets queued output play out first, so closing may block for a moment.
    Pa_StopStream(stream_);
    Pa_CloseStream(stream_);
    stream_ = nullptr;
}

Result<> BlockingStream::Read(std::span<std::int16_t> samples) {
    // A stereo span of 960 samples is 480 frames; the fallback to 1 avoids dividing by zero on a
    // stream without input.
    const int channels = settings_.inputChannels > 0 ? settings_.inputChannels : 1;
    PaError rc = Pa_ReadStream(stream_, samples.data(), samples.size() / static_cast<std::size_t>(channels));
    if (rc == paNoError || rc == paInputOverflowed) return {};
    return Fail(ErrorText(rc));
}

Result<> BlockingStream::Write(std::span<const std::int16_t> samples) {
    const int channels = settings_.outputChannels > 0 ? settings_.outputChannels : 1;
    PaError rc = Pa_WriteStream(stream_, samples.data(), samples.size() / static_cast<std::size_t>(channels));
    if (rc == paNoError || rc == paOutputUnderflowed) return {};
    return Fail(ErrorText(rc));
}

}  // namespace virerud::portaudio
