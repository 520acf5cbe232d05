#pragma once
// Sends the indicator and resource records to the monitoring bridge. Nothing is sent while the
// connectivity check fails or a measurement cannot be read; a failing duty is logged when the
// failure starts and when it clears, not at every attempt.

#include "common/Result.hpp"
#include "monitoring/BridgeRecords.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace virerud::logger { class LoggerSync; }

namespace virerud::monitoring {

class CpuUsage;

struct BridgeLinks {
    std::function<Result<>(const nlohmann::json& records)> sendLog;  // the bridge's log endpoint, gate id bound
    std::function<bool()> internetReachable;                         // the connectivity check
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

struct ResourceProbes {
    std::function<Result<double>()> cpu;
    std::function<Result<double>()> memory;
    std::function<Result<double>()> temperature;
};

// The board's own figures: /proc files and the thermal zone at the given paths.
ResourceProbes BoardProbes(CpuUsage& cpu, std::string meminfoPath, std::string thermalPath);

// Logs a repeated failure once: when it starts or its text changes, and once more when it clears.
class FailureNotice {
public:
    FailureNotice(logger::LoggerSync& log, std::string what) : log_(log), what_(std::move(what)) {}
    void Note(const Result<>& outcome);

private:
    logger::LoggerSync& log_;
    const std::string what_;
    std::mutex mutex_;
    std::optional<std::string> failing_;
};

class BridgeReporter {
public:
    BridgeReporter(logger::LoggerSync& log, BridgeLinks links, ResourceProbes probes);

    // One indicator record; fails with "no internet connection" when the state says so.
    Result<> SendIndicator(const lane::IndicatorLights& state);
    // One resource record: measurements first, then the connectivity check, then the send.
    Result<> SendResources();

    // The periodic duties: send and note the outcome.
    void PushIndicator(const lane::IndicatorLights& state) { indicatorNotice_.Note(SendIndicator(state)); }
    void ReportResources() { resourceNotice_.Note(SendResources()); }

private:
    Result<> Send(std::string_view tag, std::string message);

    BridgeLinks links_;
    ResourceProbes probes_;
    FailureNotice indicatorNotice_;
    FailureNotice resourceNotice_;
};

}  // namespace virerud::monitoring
