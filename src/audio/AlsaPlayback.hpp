#pragma once
// Prompts on the sound card through ALSA: 44 100 Hz, 2 channels, 16-bit little-endian.

#include "audio/PlaybackContext.hpp"

#include <string>

namespace virerud::audio {

// VIRERUD_ALSA_PCM, or "default" when unset or empty.
std::string AlsaDeviceName();

Result<std::unique_ptr<PlaybackContext>> OpenAlsaPlayback(const std::string& device);

}  // namespace virerud::audio
