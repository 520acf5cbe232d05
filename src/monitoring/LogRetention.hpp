#pragma once
// Keeps the log folders from filling the board: a daily log file older than the kept days goes,
// then the oldest ones while the folder is over its size, never the file of today. Only the
// daily log files ("YYYY-MM-DD:<gate>.txt") are touched; money files live elsewhere and other
// names in the folder are left alone.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace virerud::monitoring {

struct LogRetention {
    int keepDays = 30;                             // 0: no age limit
    std::uintmax_t keepBytes = 200ull * 1024 * 1024;  // 0: no size limit
};

// Removes what the limits exclude from dir; returns the names removed, oldest first. Dates are
// "YYYY-MM-DD": today counts the age; files dated inUse or later are never removed (the loggers
// keep writing to the file named by the day the program started).
std::vector<std::string> PruneLogs(const std::string& dir, const LogRetention& limits, const std::string& today,
                                   const std::string& inUse);

}  // namespace virerud::monitoring
