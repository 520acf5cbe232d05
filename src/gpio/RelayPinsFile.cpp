/*
 * Writes the relay pins as text lines, reads them back and drives the pins it is given low.
 * Reading is tolerant: lines that do not parse are skipped, and their relays stay at -1, which
 * DriveRelaysLow passes over.
 */
#include "gpio/RelayPinsFile.hpp"

#include "platform/file/File.hpp"

#include <charconv>
#include <fmt/format.h>
#include <string_view>

namespace virerud::gpio {

namespace {
bool ValidPin(std::int64_t pin) { return pin >= 0 && pin <= 255; }
}  // namespace

std::string RelayPinsText(const RelayPins& pins) {
    std::string text;
    for (std::size_t i = 0; i < pins.size(); ++i) text += fmt::format("relay{}={}\n", i + 1, pins[i]);
    return text;
}

std::optional<RelayPins> ReadRelayPins(const std::string& path) {
    auto text = platform::file::ReadAll(path);
    if (!text) return std::nullopt;
    RelayPins pins;
    // Marks a relay as not found, so a partly damaged file still yields the pins that can be read.
    pins.fill(-1);
    bool any = false;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // "relayN=PIN"
        if (line.size() < 8 || !line.starts_with("relay") || line[6] != '=') continue;
        // "relay3=22" has '3' at position 5, giving index 2; the pin starts at position 7, which
        // is why 8 characters are the minimum.
        const int index = line[5] - '1';
        if (index < 0 || index >= static_cast<int>(pins.size())) continue;
        std::int64_t pin = -1;
        const auto digits = line.substr(7);
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pin);
        // The number has to fill the rest of the line: "17x" is dropped, as is 300.
        if (ec != std::errc{} || ptr != digits.data() + digits.size() || !ValidPin(pin)) continue;
        pins[static_cast<std::size_t>(index)] = pin;
        any = true;
    }
    if (!any) return std::nullopt;
    return pins;
}

Result<void> SaveRelayPins(const std::string& path, const RelayPins& pins) {
    platform::file::ReplaceOptions options;
    options.mode = 0644;
    options.syncDirectory = true;
    if (auto saved = platform::file::AtomicReplace(path, RelayPinsText(pins), options); !saved)
        return Fail(saved.error().Text());
    return {};
}

void DriveRelaysLow(platform::gpio::GpioBackend& gpio, const RelayPins& pins) {
    for (std::int64_t pin : pins) {
        // Checked before the cast, which would turn -1 into a huge unsigned number.
        if (!ValidPin(pin)) continue;
        gpio.SetOutput(static_cast<unsigned>(pin));
        gpio.Write(static_cast<unsigned>(pin), false);
    }
}

}  // namespace virerud::gpio
