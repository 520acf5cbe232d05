#pragma once
// The board's load figures for the resource record: CPU busy share per core since the previous
// measurement, memory in use, and the CPU temperature. Parsers take the text of the kernel's files
// so tests can feed them fixtures; readers take the file's path.

#include "common/Result.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace virerud::monitoring {

// Cumulative times of one core from /proc/stat, in clock ticks.
struct CoreTimes {
    std::string name;  // "cpu0", "cpu1", ...
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
};

// The per-core "cpuN" lines of /proc/stat; the summary "cpu" line is left out.
Result<std::vector<CoreTimes>> ParseProcStat(std::string_view text);

// Busy share of each core between two readings; cores are matched by name.
Result<std::vector<double>> CoreUsage(const std::vector<CoreTimes>& previous, const std::vector<CoreTimes>& now);

// Measures CPU usage without waiting: each call covers the time since the previous call. The
// first covers the time since construction, so build it when the process starts.
class CpuUsage {
public:
    explicit CpuUsage(std::string statPath = "/proc/stat");
    Result<std::vector<double>> PerCore();  // percent per core
    Result<double> Average();                // mean over the cores

private:
    std::string statPath_;
    std::mutex mutex_;
    std::vector<CoreTimes> previous_;
};

// Kilobyte figures of /proc/meminfo that the memory share needs.
struct MemInfo {
    std::uint64_t totalKb = 0;
    std::uint64_t freeKb = 0;
    std::uint64_t buffersKb = 0;
    std::uint64_t cachedKb = 0;
    std::uint64_t reclaimableKb = 0;  // SReclaimable
};

Result<MemInfo> ParseMemInfo(std::string_view text);
// used / total * 100, used = total - free - buffers - (page cache + reclaimable slab), both first
// rounded down to whole MiB.
Result<double> MemoryUsagePercent(const MemInfo& m);
Result<double> ReadMemoryUsage(const std::string& meminfoPath = "/proc/meminfo");

// The thermal zone file holds millidegrees as an integer: "48312\n" is 48.312 degrees.
Result<double> ParseTemperature(std::string_view text);
Result<double> ReadCpuTemperature(const std::string& path);

// The whole file (the kernel's files are small), or "open <path>: <reason>".
Result<std::string> ReadSmallFile(const std::string& path);

}  // namespace virerud::monitoring
