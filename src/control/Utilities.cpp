#include "control/Utilities.hpp"

#include "lib/logger/GoFormat.hpp"
#include "lib/logger/LoggerSync.hpp"

#include <fmt/format.h>


namespace virerud::control {

using logger::Sprintf;

std::string groupThousands(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 3);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::size_t left = text.size() - i;  // characters from here to the end
        // The i > 0 test prevents a leading dot: "123456" has left == 6 at i = 0 and gets its dot
        // at i = 3, giving "123.456".
        if (i > 0 && left % 3 == 0) out += '.';
        out += text[i];
    }
    return out;
}

std::string formatRupiah(std::int64_t amount) { return "Rp " + groupThousands(fmt::format("{}", amount)); }

namespace {

// Reads exactly n decimal digits, so signs and blanks are refused. When it returns false, out may
// be untouched or hold a partial number and must not be used.
bool Digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// One layout: the fixed part and then a fraction of `fraction` digits (-1: any number, also none).
std::optional<LocalTime> ParseLayout(std::string_view s, int fraction) {
    int y, mo, d, h, mi, se;
    if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
        !Digits(s, 8, 2, d) || s[10] != ' ' || !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) ||
        s[16] != ':' || !Digits(s, 17, 2, se))
        return std::nullopt;
    std::int64_t nanos = 0;
    std::string_view rest = s.substr(19);
    if (fraction == 0) {
        if (!rest.empty()) return std::nullopt;
    } else if (!rest.empty() || fraction > 0) {
        if (rest.empty() || rest[0] != '.') return std::nullopt;
        rest.remove_prefix(1);
        if (rest.empty() || (fraction > 0 && static_cast<int>(rest.size()) != fraction)) return std::nullopt;
        std::int64_t scale = 100000000;
        for (char c : rest) {
            if (c < '0' || c > '9') return std::nullopt;
            nanos += (c - '0') * scale;
            scale /= 10;
        }
    }
    if (mo < 1 || mo > 12 || h > 23 || mi > 59 || se > 59) return std::nullopt;
    using namespace std::chrono;
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) return std::nullopt;
    return LocalTime{sys_seconds(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(se), nanoseconds(nanos)};
}

// out - in in whole milliseconds, cut toward zero as from the exact difference.
std::int64_t MillisecondsBetween(const LocalTime& in, const LocalTime& out) {
    std::int64_t secs = (out.seconds - in.seconds).count();
    std::int64_t nanos = (out.fraction - in.fraction).count();
    // Both parts of one sign, so that cutting the fraction cuts the whole difference.
    if (secs > 0 && nanos < 0) {
        --secs;
        nanos += 1'000'000'000;
    } else if (secs < 0 && nanos > 0) {
        ++secs;
        nanos -= 1'000'000'000;
    }
    return secs * 1000 + nanos / 1'000'000;
}

}  // namespace

Result<LocalTime> parseTime(std::string_view text) {
    for (int layout : {-1, 2, 1, 0}) {
        if (auto t = ParseLayout(text, layout)) return *t;
    }
    return Fail(Sprintf("error parsing time string: %s", text));
}

std::string getDuration(std::string_view in, std::string_view out, logger::LoggerSync& log) {
    const auto tIn = parseTime(in);
    if (!tIn) {
        log.Error("Fail to parse time IN");
        return {};
    }
    const auto tOut = parseTime(out);
    if (!tOut) {
        log.Error("Fail to parse time OUT");
        return {};
    }
    const std::int64_t ms = MillisecondsBetween(*tIn, *tOut);
    const std::int64_t days = ms / 86'400'000;
    const std::int64_t hrs = (ms / 3'600'000) % 24;
    const std::int64_t mins = (ms / 60'000) % 60;
    const std::int64_t secs = (ms / 1000) % 60;
    const std::int64_t millis = ms % 1000;
    if (days <= 0 && hrs <= 0) return Sprintf("%d menit %d.%03d detik", mins, secs, millis);
    if (days <= 0) return Sprintf("%d jam %d menit %d.%03d detik", hrs, mins, secs, millis);
    return Sprintf("%d hari %d jam %d menit %d.%03d detik", days, hrs, mins, secs, millis);
}

}  // namespace virerud::control
