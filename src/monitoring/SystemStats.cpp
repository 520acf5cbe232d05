/*
 * Turns the text of kernel files into CPU, memory and temperature figures. Each reader loads a
 * file through ReadSmallFile and passes the text to a parser that refuses unexpected content
 * instead of guessing. CPU usage needs two readings, so CpuUsage keeps the previous one under a
 * mutex and replaces it at each successful measurement. The other figures come from a single
 * reading and keep no state.
 */
#include "monitoring/SystemStats.hpp"

#include "lib/logger/GoFormat.hpp"
#include "platform/file/File.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <numeric>
#include <optional>


namespace virerud::monitoring {

namespace {

// Splits on runs of blanks, so column padding yields no empty fields. The views point into line
// and are valid only as long as its text is.
std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        const std::size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// The whole field must be a number that fits: "12x", "-1", an empty field and an overflowing value
// all give nullopt.
std::optional<std::uint64_t> Unsigned(std::string_view s) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// A newline at the end of the text does not produce an extra empty line. The callback cannot stop
// the walk, which is why the parsers test bad on entry and skip the rest after an error.
template <class F>
void ForEachLine(std::string_view text, F&& f) {
    while (!text.empty()) {
        const auto nl = text.find('\n');
        f(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

// Rounds down: 2047 kB gives 1.
std::uint64_t Mib(std::uint64_t kb) { return kb / 1024; }

}  // namespace

Result<std::vector<CoreTimes>> ParseProcStat(std::string_view text) {
    std::vector<CoreTimes> cores;
    std::optional<Error> bad;
    ForEachLine(text, [&](std::string_view line) {
        // The summary line has a blank where a core line has its number, so the digit test drops
        // it.
        if (bad || line.substr(0, 3) != "cpu" || line.size() < 4 || !std::isdigit(static_cast<unsigned char>(line[3])))
            return;
        const auto f = Fields(line);
        // user nice system idle iowait irq softirq steal (guest time is already in user and nice)
        std::uint64_t v[8] = {};
        // The name and the first four times are required. Later columns may be absent and then
        // count as 0.
        if (f.size() < 5) {
            bad = Error(logger::Sprintf("/proc/stat: unexpected line %q", std::string(line)));
            return;
        }
        // Stopping at eight columns leaves out the guest times, which would otherwise be counted
        // twice.
        for (std::size_t i = 0; i < 8 && i + 1 < f.size(); ++i) {
            auto n = Unsigned(f[i + 1]);
            if (!n) {
                bad = Error(logger::Sprintf("/proc/stat: unexpected line %q", std::string(line)));
                return;
            }
            v[i] = *n;
        }
        const std::uint64_t total = std::accumulate(std::begin(v), std::end(v), std::uint64_t{0});
        // Waiting for I/O counts as idle. "cpu0 100 0 50 800 50" gives total 1000 and idle 850, so
        // busy is 150.
        const std::uint64_t idle = v[3] + v[4];
        cores.push_back(CoreTimes{std::string(f[0]), total - idle, total});
    });
    if (bad) return std::unexpected(*bad);
    if (cores.empty()) return Fail("/proc/stat: no per-core cpu lines");
    return cores;
}

Result<std::vector<double>> CoreUsage(const std::vector<CoreTimes>& previous, const std::vector<CoreTimes>& now) {
    std::vector<double> out;
    for (const auto& core : now) {
        auto before = std::find_if(previous.begin(), previous.end(), [&](const CoreTimes& p) { return p.name == core.name; });
        // A core first seen now (or no earlier reading at all) counts from the kernel's start.
        const CoreTimes base = before != previous.end() ? *before : CoreTimes{core.name, 0, 0};
        // The counters are unsigned, so subtracting a larger earlier value would wrap to a huge
        // number.
        if (core.total < base.total || core.busy < base.busy) {
            out.push_back(0);  // counters went back (core taken offline and on again)
            continue;
        }
        const double dTotal = static_cast<double>(core.total - base.total);
        const double dBusy = static_cast<double>(core.busy - base.busy);
        // From busy 150 of 1000 to busy 200 of 1200 is 50 / 200, or 25 percent. Two equal readings
        // give 0 instead of a division by zero, and the clamp covers an idle counter that went
        // down, where busy grows by more than the total.
        out.push_back(dTotal <= 0 ? 0.0 : std::clamp(dBusy / dTotal * 100.0, 0.0, 100.0));
    }
    if (out.empty()) return Fail("/proc/stat: no per-core cpu lines");
    return out;
}

// A failed first reading is not reported. previous_ stays empty and the first measurement then
// counts from the kernel's start.
CpuUsage::CpuUsage(std::string statPath) : statPath_(std::move(statPath)) {
    if (auto text = ReadSmallFile(statPath_))
        if (auto cores = ParseProcStat(*text)) previous_ = std::move(*cores);
}

Result<std::vector<double>> CpuUsage::PerCore() {
    auto text = ReadSmallFile(statPath_);
    if (!text) return std::unexpected(text.error());
    auto cores = ParseProcStat(*text);
    if (!cores) return std::unexpected(cores.error());
    // Comparing and replacing happen under one lock, so two callers do not measure from the same
    // baseline. A failed read or parse returned earlier and left previous_ alone, so the next
    // success covers the longer span.
    std::scoped_lock lock(mutex_);
    auto usage = CoreUsage(previous_, *cores);
    previous_ = std::move(*cores);
    return usage;
}

// Goes through PerCore and so moves the same baseline: a PerCore call right after it covers only
// the short time since. CoreUsage fails on an empty list, so the division always has at least one
// core.
Result<double> CpuUsage::Average() {
    auto cores = PerCore();
    if (!cores) return std::unexpected(cores.error());
    return std::accumulate(cores->begin(), cores->end(), 0.0) / static_cast<double>(cores->size());
}

Result<MemInfo> ParseMemInfo(std::string_view text) {
    struct Key {
        std::string_view name;
        std::uint64_t MemInfo::*field;
        bool seen;
    };
    // Names include the colon and must match the whole first field, so "SwapCached:" is not taken
    // for "Cached:".
    Key keys[] = {{"MemTotal:", &MemInfo::totalKb, false},
                  {"MemFree:", &MemInfo::freeKb, false},
                  {"Buffers:", &MemInfo::buffersKb, false},
                  {"Cached:", &MemInfo::cachedKb, false},
                  {"SReclaimable:", &MemInfo::reclaimableKb, false}};
    MemInfo m;
    std::optional<Error> bad;
    ForEachLine(text, [&](std::string_view line) {
        const auto f = Fields(line);
        if (bad || f.empty()) return;
        for (auto& k : keys) {
            if (f[0] != k.name) continue;
            auto v = f.size() >= 2 ? Unsigned(f[1]) : std::nullopt;
            // A missing unit is accepted, but any unit other than kB is refused because the
            // figures are used as kilobytes.
            if (!v || (f.size() >= 3 && f[2] != "kB")) {
                bad = Error(logger::Sprintf("/proc/meminfo: unexpected line %q", std::string(line)));
                return;
            }
            m.*k.field = *v;
            // Tells a key whose value is 0 from one that never appeared, which is an error below.
            k.seen = true;
        }
    });
    if (bad) return std::unexpected(*bad);
    for (const auto& k : keys)
        if (!k.seen) return Fail(logger::Sprintf("/proc/meminfo: no %s", std::string(k.name.substr(0, k.name.size() - 1))));
    return m;
}

Result<double> MemoryUsagePercent(const MemInfo& m) {
    // Less than 1024 kB also rounds to 0 and is refused, which keeps the division below defined.
    const std::uint64_t total = Mib(m.totalKb);
    if (total == 0) return Fail("/proc/meminfo: total memory is 0");
    const std::uint64_t unused = m.freeKb + m.buffersKb + m.cachedKb + m.reclaimableKb;
    // The min keeps the unsigned subtraction from wrapping if the unused parts add up to more than
    // the total. With 4194304 kB in total and 3145728 kB unused, 1024 of 4096 MiB are used: 25
    // percent.
    const std::uint64_t used = Mib(m.totalKb - std::min(unused, m.totalKb));
    return static_cast<double>(used) / static_cast<double>(total) * 100.0;
}

Result<double> ReadMemoryUsage(const std::string& meminfoPath) {
    auto text = ReadSmallFile(meminfoPath);
    if (!text) return std::unexpected(text.error());
    auto m = ParseMemInfo(*text);
    if (!m) return std::unexpected(m.error());
    return MemoryUsagePercent(*m);
}

Result<double> ParseTemperature(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    // Signed, so "-5000" reads as -5 degrees. The number must fill the trimmed text, and a blank
    // file is an error, not 0.
    long long milli = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), milli);
    if (text.empty() || ec != std::errc{} || p != text.data() + text.size())
        return Fail(logger::Sprintf("strconv.Atoi: parsing %q: invalid syntax", std::string(text)));
    return static_cast<double>(milli) / 1000.0;
}

Result<double> ReadCpuTemperature(const std::string& path) {
    auto text = ReadSmallFile(path);
    if (!text) return std::unexpected(text.error());
    return ParseTemperature(*text);
}

Result<std::string> ReadSmallFile(const std::string& path) {
    auto text = platform::file::ReadAll(path);
    if (!text) return Fail(text.error().Text());
    return std::move(*text);
}

}  // namespace virerud::monitoring
