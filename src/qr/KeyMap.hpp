#pragma once
// The scanner types like a USB keyboard: each report names a key by its HID usage code and the
// modifier byte says whether shift is held. These tables turn a key into the text it stands for.

#include <cstdint>
#include <optional>
#include <string_view>

namespace virerud::qr {

inline constexpr std::uint8_t kLeftShift = 0x02;
inline constexpr std::uint8_t kRightShift = 0x20;
inline constexpr std::uint8_t kKeyNone = 0;
inline constexpr std::uint8_t kKeyEnter = 40;

bool isShiftPressed(std::uint8_t modifier);

// Letters come out in lower case unless shift is held (Caps Lock is not tracked); the text keys
// Enter, Esc, Backspace and Tab come out as their names ("Enter", "Esc", "BSp", "Tab").
std::optional<std::string_view> keyFromScanCode(std::uint8_t code, std::uint8_t modifier);

}  // namespace virerud::qr
