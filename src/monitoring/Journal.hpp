#pragma once
// Extracts the controller's own journal for the local API: journalctl run without a shell, under a
// time limit and an output cap, optionally narrowed to the controller's own log lines.

#include "common/Result.hpp"
#include "platform/process/BoundedCapture.hpp"

#include <functional>
#include <string>
#include <vector>

namespace virerud::logger { class LoggerSync; }

namespace virerud::monitoring {

inline constexpr std::chrono::seconds kJournalTimeLimit{30};
inline constexpr std::size_t kJournalMaxOutput = 4u << 20;

using CommandCapture = std::function<std::expected<std::string, platform::CommandError>(
    const std::vector<std::string>& argv, const platform::CaptureLimits& limits)>;

// since and until: "YYYY-MM-DD H:MM" with optional ":SS". Tag "all" returns every line; any other
// tag only the lines that carry "CONTROL".
Result<std::string> GrepJournalCtl(logger::LoggerSync& log, const std::string& serviceName, const std::string& since,
                                   const std::string& until, const std::string& tag);
// The same with another command runner (tests).
Result<std::string> GrepJournalCtl(logger::LoggerSync& log, const std::string& serviceName, const std::string& since,
                                   const std::string& until, const std::string& tag, const CommandCapture& run);

}  // namespace virerud::monitoring
