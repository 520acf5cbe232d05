#include "appearance/ClockText.hpp"

#include "common/LocalTime.hpp"

#include <cctype>
#include <ctime>
#include <string>

namespace virerud::appearance {

namespace {

// Reads exactly `count` digits (or, with minCount, between minCount and count) from the front.
bool TakeNumber(std::string_view& s, std::size_t minCount, std::size_t count, int& out) {
    // Takes as many digits as allowed, so "123:00:00" yields hour 12 and then fails at the colon.
    // On failure s is unchanged but out may already be overwritten.
    std::size_t n = 0;
    out = 0;
    while (n < count && n < s.size() && std::isdigit(static_cast<unsigned char>(s[n]))) out = out * 10 + (s[n++] - '0');
    if (n < minCount) return false;
    s.remove_prefix(n);
    return true;
}

bool TakeChar(std::string_view& s, char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
}

Error ParseError(std::string_view text, const char* what) {
    return Error("parsing time \"" + std::string(text) + "\": " + what);
}

// Moves s past the clock and leaves the rest to the caller; whole serves only the error text. For
// "7:05:09" the hour may have one digit, while minute and second need two.
Result<ClockTime> TakeClock(std::string_view whole, std::string_view& s) {
    ClockTime c;
    if (!TakeNumber(s, 1, 2, c.hour) || !TakeChar(s, ':') || !TakeNumber(s, 2, 2, c.minute) || !TakeChar(s, ':') ||
        !TakeNumber(s, 2, 2, c.second))
        return std::unexpected(ParseError(whole, "not a clock time H:MM:SS"));
    // Signs are not digits and never get this far, so only the upper bounds need checking.
    if (c.hour > 23) return std::unexpected(ParseError(whole, "hour out of range"));
    if (c.minute > 59) return std::unexpected(ParseError(whole, "minute out of range"));
    if (c.second > 59) return std::unexpected(ParseError(whole, "second out of range"));
    return c;
}

// The month must already be within 1 to 12, as it indexes the table. 2000 is a leap year, 1900 is
// not.
int DaysIn(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

Result<ClockTime> ParseClockTime(std::string_view text) {
    std::string_view s = text;
    auto c = TakeClock(text, s);
    if (!c) return c;
    if (!s.empty()) return std::unexpected(ParseError(text, "extra text after the clock time"));
    return c;
}

Result<Instant> ParseLocalDateTime(std::string_view text) {
    std::string_view s = text;
    CalendarDate d;
    if (!TakeNumber(s, 2, 2, d.day) || !TakeChar(s, '-') || !TakeNumber(s, 2, 2, d.month) || !TakeChar(s, '-') ||
        !TakeNumber(s, 4, 4, d.year) || !TakeChar(s, ' '))
        return std::unexpected(ParseError(text, "not a date DD-MM-YYYY H:MM:SS"));
    auto clock = TakeClock(text, s);
    if (!clock) return std::unexpected(clock.error());
    if (!s.empty()) return std::unexpected(ParseError(text, "extra text after the time"));
    if (d.month < 1 || d.month > 12) return std::unexpected(ParseError(text, "month out of range"));
    // Comes after the month check that DaysIn relies on. 29-02-2023 is refused here because that
    // February has 28 days.
    if (d.day < 1 || d.day > DaysIn(d.year, d.month)) return std::unexpected(ParseError(text, "day out of range"));
    // The clock counts nanoseconds in 64 bits: a year outside about 1678-2262 would overflow it.
    if (d.year < 1678 || d.year > 2261) return std::unexpected(ParseError(text, "year out of range"));
    return LocalInstant(d, *clock);
}

CalendarDate LocalDateOf(Instant t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    ::localtime_r(&secs, &local);
    // The C calendar counts years from 1900 and months from 0; LocalInstant applies the reverse
    // shifts.
    return CalendarDate{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

Instant LocalInstant(const CalendarDate& date, const ClockTime& clock) {
    std::tm local{};
    local.tm_year = date.year - 1900;
    local.tm_mon = date.month - 1;
    local.tm_mday = date.day;
    local.tm_hour = clock.hour;
    local.tm_min = clock.minute;
    local.tm_sec = clock.second;
    local.tm_isdst = -1;  // whatever the zone says for that day
    return std::chrono::system_clock::from_time_t(common::LocalToTime(local));
}

}  // namespace virerud::appearance
