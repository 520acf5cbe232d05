#include "intercom/DeviceBackend.hpp"

#include "platform/portaudio/BlockingStream.hpp"

#include <algorithm>

namespace virerud::intercom {
namespace {

class DeviceStream final : public Stream {
public:
    explicit DeviceStream(portaudio::BlockingStream stream) : stream_(std::move(stream)) {}
    Result<> Read(std::span<std::int16_t> samples) override { return stream_.Read(samples); }
    Result<> Write(std::span<const std::int16_t> samples) override {
        // The microphone's reads pace the engine's one loop. A speaker whose clock runs a little
        // slower fills up over time; waiting for it would then hold the capture back until that
        // overflows, so a buffer it has no room for is dropped instead.
        const auto frames = static_cast<long>(samples.size() / static_cast<std::size_t>(channels_));
        if (auto room = stream_.WritableFrames(); room && *room < frames) return {};
        return stream_.Write(samples);
    }

private:
    portaudio::BlockingStream stream_;
    int channels_ = std::max(1, stream_.settings().outputChannels);
};

}  // namespace

Result<> DeviceBackend::Initialize() {
    if (library_) return {};
    auto library = portaudio::Library::Acquire();
    if (!library) return std::unexpected(library.error());
    library_ = *library;
    return {};
}

Result<std::unique_ptr<Stream>> DeviceBackend::Open(const StreamFormat& format) {
    if (auto ready = Initialize(); !ready) return std::unexpected(ready.error());
    auto stream = portaudio::BlockingStream::Open(
        library_, {format.inputChannels, format.outputChannels, format.framesPerBuffer, double(format.sampleRate)});
    if (!stream) return std::unexpected(stream.error());
    return std::make_unique<DeviceStream>(std::move(*stream));
}

}  // namespace virerud::intercom
