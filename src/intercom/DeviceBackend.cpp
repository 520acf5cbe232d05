#include "intercom/DeviceBackend.hpp"

#include "platform/portaudio/BlockingStream.hpp"

namespace virerud::intercom {
namespace {

class DeviceStream final : public Stream {
public:
    explicit DeviceStream(portaudio::BlockingStream stream) : stream_(std::move(stream)) {}
    Result<> Read(std::span<std::int16_t> samples) override { return stream_.Read(samples); }
    Result<> Write(std::span<const std::int16_t> samples) override { return stream_.Write(samples); }

private:
    portaudio::BlockingStream stream_;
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
