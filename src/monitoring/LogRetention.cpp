/*
 * Deletes daily log files by age and by total folder size. PruneLogs collects the matching files,
 * sorts them oldest first and removes from the front until neither limit applies. Dates are
 * compared as text, which works because they are zero-padded with the year first.
 */
#include "monitoring/LogRetention.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace virerud::monitoring {

namespace {

namespace fs = std::filesystem;

struct DailyLog {
    std::string name;
    std::string date;  // "YYYY-MM-DD": sorts as it counts
    std::uintmax_t size = 0;
};

bool IsDate(const std::string& s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

// "YYYY-MM-DD:<gate>.txt"
bool IsDailyLogName(const std::string& name) {
    // The date, the colon and ".txt" make 15 characters, so more than 15 means the gate part is
    // not empty.
    return name.size() > 15 && IsDate(name.substr(0, 10)) && name[10] == ':' && name.ends_with(".txt");
}

// The date `days` before `today`, as text; empty when today is not a date.
std::string DaysBefore(const std::string& today, int days) {
    if (!IsDate(today)) return {};
    using namespace std::chrono;
    const year_month_day ymd{year{std::stoi(today.substr(0, 4))}, month{unsigned(std::stoi(today.substr(5, 2)))},
                             day{unsigned(std::stoi(today.substr(8, 2)))}};
    if (!ymd.ok()) return {};
    // Going through sys_days lets the calendar handle month ends: one day before "2024-03-01" is
    // "2024-02-29".
    const year_month_day cut{sys_days{ymd} - std::chrono::days{days}};
    char out[11];
    std::snprintf(out, sizeof out, "%04d-%02u-%02u", int(cut.year()), unsigned(cut.month()), unsigned(cut.day()));
    return out;
}

}  // namespace

std::vector<std::string> PruneLogs(const std::string& dir, const LogRetention& limits, const std::string& today,
                                   const std::string& inUse) {
    std::vector<DailyLog> logs;
    // With an error code, a folder that cannot be opened gives an empty loop and nothing is
    // removed.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        std::error_code statError;
        if (!IsDailyLogName(name) || !entry.is_regular_file(statError)) continue;
        const auto size = entry.file_size(statError);
        // A file whose size cannot be read counts as 0 bytes but can still go by age.
        logs.push_back({name, name.substr(0, 10), statError ? 0 : size});
    }
    std::sort(logs.begin(), logs.end(), [](const DailyLog& a, const DailyLog& b) {
        return a.date != b.date ? a.date < b.date : a.name < b.name;
    });

    std::uintmax_t total = 0;
    for (const auto& l : logs) total += l.size;
    // Today is one of the kept days, hence the minus one: with 30 days and today "2024-03-30" the
    // oldest kept date is "2024-03-01".
    const std::string oldestKept = limits.keepDays > 0 ? DaysBefore(today, limits.keepDays - 1) : std::string();

    std::vector<std::string> removed;
    for (const auto& l : logs) {
        if (l.date >= inUse || l.date >= today) break;  // being written
        const bool tooOld = !oldestKept.empty() && l.date < oldestKept;
        const bool overSize = limits.keepBytes != 0 && total > limits.keepBytes;
        // The list is in date order, so the first file within both limits ends the work.
        if (!tooOld && !overSize) break;
        if (std::error_code rm; fs::remove(fs::path(dir) / l.name, rm) && !rm) {
            // Only a real removal lowers the total. If one fails, its bytes still count and the
            // next oldest file may go instead.
            total -= l.size;
            removed.push_back(l.name);
        }
    }
    return removed;
}

}  // namespace virerud::monitoring
