#pragma once
// Times as the back end and the display exchange them: local wall-clock texts
// "2025-03-07 14:05:09.5" (up to three fraction digits, trailing zeros dropped).

#include "common/Result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace virerud::backend {

// A wall-clock reading without a zone, as it stands in a text. The zero value is 0001-01-01
// 00:00:00, which is what an absent or unreadable time becomes.
struct DateTime {
    int year = 1;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int nanosecond = 0;

    bool IsZero() const { return *this == DateTime{}; }
    bool operator==(const DateTime&) const = default;
};

// Now, local time, in the form above.
std::string GetTimeStr();
// Milliseconds since the Unix epoch.
std::int64_t GetTimestamp();

// "2025-03-07 14:05:09.5": at most three fraction digits (cut, not rounded), trailing zeros and a
// bare point removed.
std::string FormatTimeStr(const DateTime& t);
// Reads year-month-day hours:minutes:seconds with an optional fraction of any length.
Result<DateTime> ParseTimeStr(std::string_view text);

// "2025-01-05 07:08:09.120" -> "05 Januari 2025 | 07:08:09". Unreadable text gives an error and
// an empty text.
Result<std::string> FormatDateToMonthName(std::string_view dateTime);

}  // namespace virerud::backend
