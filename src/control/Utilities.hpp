#pragma once
// Small formatting and time helpers shared by the lane's flows.

#include "common/Result.hpp"
#include "lane/Rupiah.hpp"
#include "lib/logger/LoggerSync.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <optional>
#include <string_view>

namespace virerud::control {

// A wall-clock reading without zone, as the back end's date-time texts are. Whole seconds and
// the nanoseconds within the second: nanoseconds since 1970 reach only the years 1678 to 2262,
// and the back end's empty time is 0001-01-01 00:00:00.
struct LocalTime {
    std::chrono::sys_seconds seconds;
    std::chrono::nanoseconds fraction{0};
    bool operator==(const LocalTime&) const = default;
};

// "Rp " + groupThousands(amount): 1234567 -> "Rp 1.234.567".
std::string formatRupiah(std::int64_t amount);
inline std::string formatRupiah(lane::Rupiah amount) { return formatRupiah(amount.whole()); }
// Inserts "." before every group of three characters from the right while more than three
// characters remain before it (a minus sign counts as a character).
std::string groupThousands(std::string_view text);
// "2006-01-02 15:04:05" with an optional fraction of any number of digits.
Result<LocalTime> parseTime(std::string_view text);
// Indonesian duration between two date-time texts; empty when either does not parse.
std::string getDuration(std::string_view in, std::string_view out, logger::LoggerSync& log);

}  // namespace virerud::control
