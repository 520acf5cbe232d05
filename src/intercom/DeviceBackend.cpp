#include "intercom/DeviceBackend.hpp"

#include "intercom/Pacer.hpp"

#include "platform/portaudio/BlockingStream.hpp"

namespace virerud::intercom {
namespace {

// How far a stream may run ahead of the clock: room for the device's own buffering, so that a
// device that does block is never held back by the pacer.
constexpr int kDeviceLeadBuffers = 8;

class DeviceStream final : public Stream {
public:
    DeviceStream(portaudio::BlockingStream stream, const StreamFormat& format)
        : stream_(std::move(stream)), pacer_(format.framesPerBuffer, format.sampleRate, kDeviceLeadBuffers) {}
    Result<> Read(std::span<std::int16_t> samples) override { return Paced(stream_.Read(samples)); }
    Result<> Write(std::span<const std::int16_t> samples) override { return Paced(stream_.Write(samples)); }

private:
    Result<> Paced(Result<> done) {
        if (done) pacer_.Wait();
        return done;
    }

    portaudio::BlockingStream stream_;
    Pacer pacer_;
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
    return std::make_unique<DeviceStream>(std::move(*stream), format);
}

}  // namespace virerud::intercom
