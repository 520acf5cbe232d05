#pragma once
// Prompts on the sound card through ALSA: 44 100 Hz, 2 channels, 16-bit little-endian.

#include "audio/PlaybackContext.hpp"

#include <string>

namespace virerud::audio {

Result<std::unique_ptr<PlaybackContext>> OpenAlsaPlayback(const std::string& device);

}  // namespace virerud::audio
