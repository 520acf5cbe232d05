// The log folders kept within their days and size, so an unattended board never fills up.

#include "control/Controller.hpp"
#include "global/Global.hpp"
#include "monitoring/LogRetention.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>

namespace virerud::control {

namespace {

std::string LocalDateText() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

void Controller::startLogRetention(const config::Config& cfg) {
    const std::int64_t days = cfg.LogKeepDays > 0 ? cfg.LogKeepDays : config::kLogKeepDays;
    const std::int64_t megabytes = cfg.LogKeepMegabytes > 0 ? cfg.LogKeepMegabytes : config::kLogKeepMegabytes;
    const monitoring::LogRetention limits{static_cast<int>(std::min<std::int64_t>(days, 100'000)),
                                          static_cast<std::uintmax_t>(std::min<std::int64_t>(megabytes, 1'000'000)) *
                                              1024 * 1024};
    // The loggers write to the file of the day the program started for as long as it runs.
    const std::string inUse = LocalDateText();
    logRetention_ = timers_.Every(
        std::chrono::hours(24),
        [this, limits, inUse](std::stop_token) {
            const std::string today = LocalDateText();
            for (const std::string& dir : {global::GlobalLogPath(), global::GlobalSTILogPath()})
                for (const auto& name : monitoring::PruneLogs(dir, limits, today, inUse))
                    log.Info("log file removed: " + dir + "/" + name);
            return true;
        },
        std::chrono::hours(0));
}

}  // namespace virerud::control
