#pragma once
// The relay pins of the previous run, kept in a small local file so that a restart can drive
// every relay low before it waits for the back end: a run that died mid-pulse must not leave
// the barrier motor energised until the gate parameters arrive.

#include "common/Result.hpp"
#include "platform/gpio/GpioBackend.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace virerud::gpio {

inline constexpr std::string_view kRelayPinsFile = "relay_pins.txt";

using RelayPins = std::array<std::int64_t, 5>;

// "relay1=17\n" ... "relay5=22\n"; a pin outside 0..255 is not a pin and is dropped on reading.
std::string RelayPinsText(const RelayPins& pins);
// The pins in the file; nothing when it is missing or unreadable (first run, damaged file).
std::optional<RelayPins> ReadRelayPins(const std::string& path);
// Replaces the file in one step, so a crash leaves the old pins or the new ones.
Result<void> SaveRelayPins(const std::string& path, const RelayPins& pins);
// Makes each valid pin an output and drives it low.
void DriveRelaysLow(platform::gpio::GpioBackend& gpio, const RelayPins& pins);

}  // namespace virerud::gpio
