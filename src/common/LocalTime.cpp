#include "common/LocalTime.hpp"

#include <chrono>

namespace virerud::common {

namespace {

std::time_t FieldsAsUtc(const std::tm& t) {
    using namespace std::chrono;
    // Months carry into years; days, hours, minutes and seconds are plain counts from there.
    const long long months = (t.tm_year + 1900LL) * 12 + t.tm_mon;
    const long long yearOf = months >= 0 ? months / 12 : (months - 11) / 12;
    const auto monthOf = static_cast<unsigned>(months - yearOf * 12 + 1);
    const sys_days first{year{static_cast<int>(yearOf)} / month{monthOf} / 1d};
    const long long dayCount = first.time_since_epoch().count() + (t.tm_mday - 1LL);
    return static_cast<std::time_t>(dayCount * 86400 + t.tm_hour * 3600LL + t.tm_min * 60LL + t.tm_sec);
}

long OffsetAt(std::time_t t) {
    std::tm local{};
    ::localtime_r(&t, &local);
    return local.tm_gmtoff;
}

}  // namespace

std::time_t LocalToTime(const std::tm& local) {
    const std::time_t wall = FieldsAsUtc(local);
    // The offset one day earlier is the one in force before any change near this time.
    const long before = OffsetAt(wall - 86400);
    const long after = OffsetAt(wall + 86400);
    const std::time_t first = wall - before;
    if (OffsetAt(first) == before) return first;
    const std::time_t second = wall - after;
    if (OffsetAt(second) == after) return second;
    return first;  // skipped: the clock jumped over this time
}

void LoadLocalZone() { ::tzset(); }

}  // namespace virerud::common
