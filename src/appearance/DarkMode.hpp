#pragma once
// The display's light/dark mode from the gate's daily dark-mode window "HH:MM:SS - HH:MM:SS",
// which may wrap past midnight. A window that does not read is light all day.

#include "appearance/ClockText.hpp"

#include <string>
#include <string_view>

namespace virerud::appearance {

inline constexpr std::string_view kLight = "light";
inline constexpr std::string_view kDark = "dark";

struct DarkModeWindow {
    ClockTime start;
    ClockTime end;
};

// Exactly two clock times around " - "; otherwise "invalid range format" or the clock's error.
Result<DarkModeWindow> ParseDarkModeWindow(std::string_view text);

// Both ends included. When the end is not after the start (a window over midnight, or start =
// end) the instant is in range when it is not before the start or not after the end.
bool IsNowInRange(Instant now, Instant start, Instant end);

// "dark" inside the window on the local date of `now`, "light" outside or for a malformed window.
std::string GetCurrentMode(std::string_view windowText, Instant now);

}  // namespace virerud::appearance
