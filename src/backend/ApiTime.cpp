/*
 * Turns clock readings into texts and texts back into DateTime values. Parsing moves a Reader
 * cursor left to right over the text, stops at the first mismatch and checks ranges once the whole
 * shape has matched. The month-name form is built on that parser, so it accepts the same texts.
 * FormatTimeStr keeps whole milliseconds, so a text parsed with a finer fraction does not come
 * back unchanged. Nothing is kept between calls.
 */
#include "backend/ApiTime.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <ctime>

namespace virerud::backend {

namespace {

constexpr std::array<const char*, 12> kMonthNames = {"Januari", "Februari", "Maret",     "April",   "Mei",      "Juni",
                                                     "Juli",    "Agustus",  "September", "Oktober", "November", "Desember"};

// 2024 and 2000 are leap years; 2025 and 1900 are not.
bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// month must already be 1 to 12, because it indexes the table unchecked.
int DaysIn(int month, int year) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// A cursor over a view, so the text must outlive the Reader. A failed read does not move the
// cursor back: the digits it took are gone, and the parse has to end there.
class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    // Exactly n digits.
    bool Fixed(int n, int& out) {
        int v = 0;
        for (int i = 0; i < n; ++i) {
            if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return false;
            v = v * 10 + (s_[pos_++] - '0');
        }
        // Written after the last digit, so a field cut short leaves out as it was.
        out = v;
        return true;
    }
    // One or two digits.
    bool Loose(int& out) {
        if (!Fixed(1, out)) return false;
        int next = 0;
        // "7:" gives 7 and "14:" gives 14. Of "145:" the 5 stays behind, and the Literal(':') that
        // follows refuses it.
        if (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9' && Fixed(1, next)) out = out * 10 + next;
        return true;
    }
    bool Literal(char c) {
        if (pos_ >= s_.size() || s_[pos_] != c) return false;
        ++pos_;
        return true;
    }
    bool Fraction(int& nanos) {
        // A point with no digit behind it is left unread, so "14:05:09." fails later as extra
        // text.
        if (pos_ + 1 >= s_.size() || (s_[pos_] != '.' && s_[pos_] != ',') || s_[pos_ + 1] < '0' || s_[pos_ + 1] > '9')
            return true;  // no fraction: fine
        ++pos_;
        int digits = 0;
        nanos = 0;
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
            // Digits past the ninth are consumed but not added, which keeps the value within an
            // int however long the fraction is.
            if (digits < 9) nanos = nanos * 10 + (s_[pos_] - '0');
            ++digits;
            ++pos_;
        }
        // Scales a short fraction up to nanoseconds: ".5" reads as 5 and becomes 500,000,000.
        for (int d = digits; d < 9; ++d) nanos *= 10;
        return true;
    }
    bool AtEnd() const { return pos_ == s_.size(); }
    std::string_view Rest() const { return s_.substr(pos_); }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

}  // namespace

std::string GetTimeStr() {
    using namespace std::chrono;
    // The clock is read once, so the seconds and the fraction belong to the same instant.
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&secs, &tm);
    const auto sinceEpoch = duration_cast<nanoseconds>(now.time_since_epoch()).count();
    // The second remainder keeps the result non-negative for a clock set before 1970: -1 becomes
    // 999,999,999.
    const auto nanos = static_cast<int>(((sinceEpoch % 1'000'000'000) + 1'000'000'000) % 1'000'000'000);
    // tm counts years from 1900 and months from 0.
    return FormatTimeStr(DateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos});
}

std::int64_t GetTimestamp() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string FormatTimeStr(const DateTime& t) {
    std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
    // Padding to three digits keeps the place value: 5 ms gives "005", where a bare "5" would read
    // as half a second. 120 ms ends as "12", and 0 ms loses all its digits and gets no point.
    std::string fraction = fmt::format("{:03}", t.nanosecond / 1'000'000);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) out += "." + fraction;
    return out;
}

Result<DateTime> ParseTimeStr(std::string_view text) {
    DateTime t;
    Reader r(text);
    const auto bad = [&](std::string_view what) {
        return Fail(fmt::format("parsing time \"{}\": {}", text, what));
    };
    // The chain stops at the first part that fails. The hour may have one digit; the other fields
    // need their full width.
    if (!r.Fixed(4, t.year) || !r.Literal('-') || !r.Fixed(2, t.month) || !r.Literal('-') || !r.Fixed(2, t.day) ||
        !r.Literal(' ') || !r.Loose(t.hour) || !r.Literal(':') || !r.Fixed(2, t.minute) || !r.Literal(':') ||
        !r.Fixed(2, t.second) || !r.Fraction(t.nanosecond))
        return bad("does not match \"2006-01-02 15:04:05\"");
    if (!r.AtEnd()) return bad(fmt::format("extra text \"{}\"", r.Rest()));
    // This check has to come before the day check, which indexes a table by month.
    if (t.month < 1 || t.month > 12) return bad("month out of range");
    // 2024-02-29 passes, 2025-02-29 does not.
    if (t.day < 1 || t.day > DaysIn(t.month, t.year)) return bad("day out of range");
    // Upper bounds are enough, since the Reader accepts no sign. A leap second written as 60 is
    // refused.
    if (t.hour > 23 || t.minute > 59 || t.second > 59) return bad("time out of range");
    return t;
}

Result<std::string> FormatDateToMonthName(std::string_view dateTime) {
    // A fraction of any length behind the seconds is accepted by the one form.
    auto t = ParseTimeStr(dateTime);
    if (!t) return std::unexpected(t.error());
    // The parser has limited the month to 1 to 12, so the index stays within the twelve names.
    return fmt::format("{:02} {} {} | {:02}:{:02}:{:02}", t->day, kMonthNames[static_cast<std::size_t>(t->month - 1)], t->year,
                       t->hour, t->minute, t->second);
}

}  // namespace virerud::backend
