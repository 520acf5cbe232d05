/*
 * Decides between light and dark by parsing the window, placing both ends on today's local date
 * and comparing the instant with them.
 */
#include "appearance/DarkMode.hpp"

namespace virerud::appearance {

Result<DarkModeWindow> ParseDarkModeWindow(std::string_view text) {
    static constexpr std::string_view kSeparator = " - ";
    const auto at = text.find(kSeparator);
    if (at == std::string_view::npos || text.find(kSeparator, at + kSeparator.size()) != std::string_view::npos)
        return Fail("invalid range format");
    auto start = ParseClockTime(text.substr(0, at));
    if (!start) return std::unexpected(start.error());
    auto end = ParseClockTime(text.substr(at + kSeparator.size()));
    if (!end) return std::unexpected(end.error());
    return DarkModeWindow{*start, *end};
}

bool IsNowInRange(Instant now, Instant start, Instant end) {
    if (end > start) return !(now < start) && !(now > end);
    // For 22:00 to 06:00, 23:00 passes the first test, 05:00 the second and noon neither. Equal
    // ends make every instant pass.
    return !(now < start) || !(now > end);
}

std::string GetCurrentMode(std::string_view windowText, Instant now) {
    auto window = ParseDarkModeWindow(windowText);
    if (!window) return std::string(kLight);
    const CalendarDate today = LocalDateOf(now);
    const bool dark = IsNowInRange(now, LocalInstant(today, window->start), LocalInstant(today, window->end));
    return std::string(dark ? kDark : kLight);
}

}  // namespace virerud::appearance
