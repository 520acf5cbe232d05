#pragma once
// Picks and opens the GPIO backend: "bcm:PATH" maps the Broadcom register block at PATH,
// "sim:PATH" uses the virtual board's file.

#include "common/Result.hpp"
#include "platform/gpio/GpioBackend.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace virerud::platform::gpio {

inline constexpr std::string_view kDeviceTreeCompatible = "/proc/device-tree/compatible";

// `compatiblePath` names the device-tree text that tells the SoC family (read for "bcm:" only).
Result<std::unique_ptr<GpioBackend>> OpenGpio(std::string_view selection,
                                              const std::string& compatiblePath = std::string(kDeviceTreeCompatible));

}  // namespace virerud::platform::gpio
