// The lane's periodic duties in one table, each with its rate. A row runs on the loop when it
// is quick and shows the loop is alive; a row that waits on a peer, a device or the disk runs
// on the I/O workers, one run at a time. Each row starts at its step of start-up.

#include "control/Controller.hpp"

#include "global/Global.hpp"
#include "monitoring/LogRetention.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

namespace virerud::control {

using namespace std::chrono_literals;

namespace {

std::string LocalDateText() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

std::optional<lane::PeriodicDuty> Controller::periodicDuty(Duty duty) {
    const MonitoringPeriods rates;
    switch (duty) {
    case Duty::IndicatorReport:
        // The inputs' latest levels, also when none changed; the report itself is coalesced.
        return lane::PeriodicDuty{"indicator report", 5s, 5s, false, [this] { gpioHandler->ReportLatestIndicator(); }};
    case Duty::DisplayMode:
        return lane::PeriodicDuty{"display mode", rates.modePass, 0ms, true, [this] { monitoring_->ModePass(); }};
    case Duty::ResourceReport:
        return lane::PeriodicDuty{"resource report", rates.resources, rates.resources, true,
                                  [this] { monitoring_->ReportResources(); }};
    case Duty::LogRetention:
        return lane::PeriodicDuty{"log retention", 24h, 0ms, true, [this, limits = logLimits_, inUse = logInUse_] {
                                      const std::string today = LocalDateText();
                                      for (const std::string& dir : {global::GlobalLogPath(), global::GlobalSTILogPath()})
                                          for (const auto& name : monitoring::PruneLogs(dir, limits, today, inUse))
                                              log.Info("log file removed: " + dir + "/" + name);
                                  }};
    case Duty::WatchdogPing: {
        const auto limit = notifier_.Watchdog();
        if (!limit) return std::nullopt;
        // A quarter of the limit apart: one late ping is not yet a missed one. The ping is the
        // lane's own sign of life: sent from its loop, and only while the inputs are still read.
        const auto period = std::max<std::chrono::milliseconds>(
            std::chrono::duration_cast<std::chrono::milliseconds>(*limit / 4), 100ms);
        const auto stale = *limit / 2;
        return lane::PeriodicDuty{"watchdog ping", period, 0ms, false, [this, stale] {
                                      if (gpioHandler && gpio::GpioHandler::Clock::now() - gpioHandler->LastSample() > stale)
                                          return;
                                      if (auto pinged = notifier_.Ping(); !pinged)
                                          log.Warnf("watchdog ping: %v", pinged.error().text);
                                  }};
    }
    }
    return std::nullopt;
}

void Controller::startDuty(Duty duty) {
    if (auto row = periodicDuty(duty)) schedule_.Start(std::move(*row));
}

void Controller::startLogRetention(const config::Config& cfg) {
    const std::int64_t days = cfg.LogKeepDays > 0 ? cfg.LogKeepDays : config::kLogKeepDays;
    const std::int64_t megabytes = cfg.LogKeepMegabytes > 0 ? cfg.LogKeepMegabytes : config::kLogKeepMegabytes;
    logLimits_ = monitoring::LogRetention{static_cast<int>(std::min<std::int64_t>(days, 100'000)),
                                          static_cast<std::uintmax_t>(std::min<std::int64_t>(megabytes, 1'000'000)) *
                                              1024 * 1024};
    // The loggers write to the file of the day the program started for as long as it runs.
    logInUse_ = LocalDateText();
    startDuty(Duty::LogRetention);
}

}  // namespace virerud::control
