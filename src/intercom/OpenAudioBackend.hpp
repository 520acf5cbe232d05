#pragma once
// Picks the intercom's sound backend: empty for the board's devices, "sim:DIR" for the
// simulated devices in DIR.

#include "common/Result.hpp"
#include "intercom/Stream.hpp"

#include <memory>
#include <string_view>

namespace virerud::intercom {

Result<std::unique_ptr<AudioBackend>> OpenAudioBackend(std::string_view selection);

}  // namespace virerud::intercom
