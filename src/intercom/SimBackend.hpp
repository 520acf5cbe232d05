#pragma once
// Simulated sound devices in a directory, each keeping time like a real card on the monotonic
// clock: a read returns once its buffer period has passed, a write waits out the period of the
// buffer it played. Capture reads DIR/mic.raw from where it left off (16-bit little-endian,
// interleaved at the stream's channel count) and plays silence where the file has nothing more
// yet, so a test can append a sound at the moment it wants heard; playback appends every buffer
// to DIR/speaker.raw.

#include "intercom/Stream.hpp"

#include <string>

namespace virerud::intercom {

inline constexpr const char* kSimMicFile = "mic.raw";
inline constexpr const char* kSimSpeakerFile = "speaker.raw";

class SimBackend final : public AudioBackend {
public:
    explicit SimBackend(std::string directory) : directory_(std::move(directory)) {}
    Result<> Initialize() override { return {}; }
    Result<std::unique_ptr<Stream>> Open(const StreamFormat& format) override;

private:
    std::string directory_;
};

}  // namespace virerud::intercom
