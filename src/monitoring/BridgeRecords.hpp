#pragma once
// The records the lane sends to the monitoring bridge: one map of three texts per record, whose
// "message" is a small JSON object written as text in a fixed form the bridge parses.

#include "lane/IndicatorLights.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace virerud::monitoring {

// The lane's inputs and devices as the indicator handler sees them.
struct ResourceSample {
    double cpu = 0;          // percent, mean over the cores
    double memory = 0;       // percent of total memory in use
    double temperature = 0;  // degrees Celsius
};

inline constexpr std::string_view kIndicatorTag = "INDICATOR";
inline constexpr std::string_view kResourcesTag = "RESOURCES";

std::string IndicatorMessage(const lane::IndicatorLights& s);
std::string ResourceMessage(const ResourceSample& s);
// Local time "2025-03-07 14:05:09", no fraction.
std::string RecordTimestamp(std::chrono::system_clock::time_point when);
// {"message": ..., "tag": ..., "timestamp": ...}
nlohmann::json LogRecord(std::string_view tag, std::string message, std::chrono::system_clock::time_point when);

}  // namespace virerud::monitoring
