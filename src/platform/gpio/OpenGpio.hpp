#pragma once
// Picks and opens the GPIO backend: "bcm:PATH" maps the Broadcom register block at PATH,
// "sim:PATH" uses the virtual board's file. VIRERUD_GPIO selects one; unset, the board's
// /dev/gpiomem is used.

#include "common/Result.hpp"
#include "platform/gpio/GpioBackend.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace virerud::platform::gpio {

inline constexpr std::string_view kDefaultGpioSelection = "bcm:/dev/gpiomem";
inline constexpr std::string_view kDeviceTreeCompatible = "/proc/device-tree/compatible";

// `compatiblePath` names the device-tree text that tells the SoC family (read for "bcm:" only).
Result<std::unique_ptr<GpioBackend>> OpenGpio(std::string_view selection,
                                              const std::string& compatiblePath = std::string(kDeviceTreeCompatible));

// OpenGpio with VIRERUD_GPIO, or the default when it is unset or empty.
Result<std::unique_ptr<GpioBackend>> OpenGpioFromEnvironment();

}  // namespace virerud::platform::gpio
