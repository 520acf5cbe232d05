#pragma once
// Clock and calendar texts of the gate's display settings, read in the board's local time zone
// like every other time of the lane.

#include "common/Result.hpp"

#include <chrono>
#include <string_view>

namespace virerud::appearance {

using Instant = std::chrono::system_clock::time_point;

struct ClockTime {
    int hour = 0;
    int minute = 0;
    int second = 0;
    bool operator==(const ClockTime&) const = default;
};

struct CalendarDate {
    int year = 1;
    int month = 1;
    int day = 1;
};

// "H:MM:SS" or "HH:MM:SS", 24-hour clock.
Result<ClockTime> ParseClockTime(std::string_view text);
// "DD-MM-YYYY H:MM:SS" (one- or two-digit hour) in local time.
Result<Instant> ParseLocalDateTime(std::string_view text);

// The local calendar date of an instant, and an instant from a local date and clock time.
CalendarDate LocalDateOf(Instant t);
Instant LocalInstant(const CalendarDate& date, const ClockTime& clock);

}  // namespace virerud::appearance
