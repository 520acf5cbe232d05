#pragma once
// The board's sound devices through PortAudio: default input and output device, blocking
// streams of 16-bit samples.

#include "intercom/Stream.hpp"
#include "platform/portaudio/Library.hpp"

namespace virerud::intercom {

class DeviceBackend final : public AudioBackend {
public:
    Result<> Initialize() override;
    Result<std::unique_ptr<Stream>> Open(const StreamFormat& format) override;

private:
    portaudio::Library::Handle library_;
};

}  // namespace virerud::intercom
