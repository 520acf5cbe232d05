// CPU, memory and temperature figures worked out from fixture copies of the kernel's files.

#include "monitoring/SystemStats.hpp"
#include "monitoring/TempDir.hpp"

#include <gtest/gtest.h>

namespace virerud::monitoring {
namespace {

using testing::TempDir;

// Counters that grow from boot, so a single copy says nothing about the current load; usage comes
// from the difference between two copies. The first line sums up the machine, and the cpu0 and
// cpu1 lines are the cores.
constexpr const char* kStatBefore =
    "cpu  200 0 200 1600 0 0 0 0 0 0\n"
    "cpu0 100 0 100 800 0 0 0 0 0 0\n"
    "cpu1 100 0 100 800 0 0 0 0 0 0\n"
    "intr 12345 0 0\n"
    "ctxt 99\n";
// cpu0: 20 user + 10 system + 60 idle + 10 iowait -> 30 busy of 100; cpu1: 60 + 10 irq of 100 -> 70.
constexpr const char* kStatAfter =
    "cpu  290 0 210 1690 10 10 0 0 0 0\n"
    "cpu0 120 0 110 860 10 0 0 0 0 0\n"
    "cpu1 160 0 100 830 0 10 0 0 0 0\n"
    "intr 12399 0 0\n";

TEST(CpuUsage, EachCallCoversTheTimeSinceThePreviousOne) {
    TempDir dir;
    const std::string stat = dir.Write("stat", kStatBefore);
    CpuUsage cpu(stat);  // the baseline: the process's start
    // The same path is overwritten, because CpuUsage reads its file anew at each call.
    dir.Write("stat", kStatAfter);
    auto cores = cpu.PerCore();
    ASSERT_TRUE(cores) << cores.error().text;
    // Two entries for three cpu lines: the summary line is not taken for a core.
    ASSERT_EQ(cores->size(), 2u);
    EXPECT_DOUBLE_EQ((*cores)[0], 30.0);
    EXPECT_DOUBLE_EQ((*cores)[1], 70.0);

    // Nothing happened since: no time passed, no load.
    auto idle = cpu.Average();
    // The PerCore call made the later copy the new baseline, and the file has not changed since.
    // Every difference is 0, and the division by zero elapsed time must not produce a NaN.
    ASSERT_TRUE(idle);
    EXPECT_DOUBLE_EQ(*idle, 0.0);
}

TEST(CpuUsage, AverageIsTheMeanOverTheCores) {
    TempDir dir;
    const std::string stat = dir.Write("stat", kStatBefore);
    CpuUsage cpu(stat);
    dir.Write("stat", kStatAfter);
    auto avg = cpu.Average();
    ASSERT_TRUE(avg);
    // (30 + 70) / 2 = 50. The summary line would give 110 busy of 210, about 52.4, so this figure
    // tells the two ways apart.
    EXPECT_DOUBLE_EQ(*avg, 50.0);
}

TEST(CpuUsage, CoreCountersThatWentBackCountAsIdleAndNewCoresFromBoot) {
    // Each entry holds a name, the busy time and the total. cpu0 went backwards and counts as 0.
    // cpu1 gained 10 busy of 100, which is 10 percent. cpu2 has no earlier entry, so its whole
    // count is used: 25 of 100.
    const std::vector<CoreTimes> before{{"cpu0", 500, 1000}, {"cpu1", 50, 100}};
    const std::vector<CoreTimes> now{{"cpu0", 10, 20}, {"cpu1", 60, 200}, {"cpu2", 25, 100}};
    auto usage = CoreUsage(before, now);
    ASSERT_TRUE(usage);
    EXPECT_EQ(*usage, (std::vector<double>{0.0, 10.0, 25.0}));
}

TEST(ProcStat, UnexpectedLinesAreErrorsNotFigures) {
    // A core line needs at least four numbers without a sign. Text that has just the summary line,
    // or none at all, fails for want of cores.
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"cpu0 1 2 x 4\n", "/proc/stat: unexpected line \"cpu0 1 2 x 4\""},
        {"cpu0 1 2\n", "/proc/stat: unexpected line \"cpu0 1 2\""},
        {"cpu0 -1 2 3 4\n", "/proc/stat: unexpected line \"cpu0 -1 2 3 4\""},
        {"cpu 1 2 3 4\nintr 5\n", "/proc/stat: no per-core cpu lines"},
        {"", "/proc/stat: no per-core cpu lines"},
    };
    for (const auto& c : cases) {
        auto got = ParseProcStat(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().text, c.error);
    }
    TempDir dir;
    // Building the object on a missing file does not fail by itself; the error comes out at the
    // first reading.
    CpuUsage missing(dir.Path("stat"));
    auto got = missing.Average();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "open " + dir.Path("stat") + ": No such file or directory");
}

constexpr const char* kMemInfo =
    "MemTotal:        4096100 kB\n"  // 4000 MiB after rounding down
    "MemFree:         1024000 kB\n"
    "MemAvailable:    2000000 kB\n"
    "Buffers:          102400 kB\n"
    "Cached:           512000 kB\n"
    "SwapCached:            0 kB\n"
    "SReclaimable:      51200 kB\n"
    "SUnreclaim:        20000 kB\n";

// The available, swap cache and unreclaimable slab lines are in the sample but take no part in the
// sum. Using MemAvailable would give a clearly different figure.
TEST(Memory, UsedIsTotalLessFreeBuffersCacheAndReclaimableSlabInWholeMiB) {
    auto m = ParseMemInfo(kMemInfo);
    ASSERT_TRUE(m) << m.error().text;
    // used = 4096100 - 1024000 - 102400 - 512000 - 51200 = 2406500 kB -> 2350 MiB; 2350 / 4000
    auto used = MemoryUsagePercent(*m);
    ASSERT_TRUE(used);
    EXPECT_DOUBLE_EQ(*used, 58.75);

    TempDir dir;
    auto read = ReadMemoryUsage(dir.Write("meminfo", kMemInfo));
    ASSERT_TRUE(read);
    EXPECT_DOUBLE_EQ(*read, 58.75);
}

TEST(Memory, MissingOrGarbledFiguresAreErrors) {
    // The first text lacks one needed figure. The other two add a bad line to a complete sample,
    // which shows that a repeated line is checked even when a good value came before it.
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {"MemTotal: 100 kB\nMemFree: 1 kB\nBuffers: 1 kB\nCached: 1 kB\n", "/proc/meminfo: no SReclaimable"},
        {std::string(kMemInfo) + "MemFree: lots kB\n", "/proc/meminfo: unexpected line \"MemFree: lots kB\""},
        {std::string(kMemInfo) + "Cached: 5 MB\n", "/proc/meminfo: unexpected line \"Cached: 5 MB\""},
    };
    for (const auto& c : cases) {
        auto got = ParseMemInfo(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().text, c.error);
    }
    // The total of 512 kB is not zero itself but rounds down to 0 MiB. It has to be refused after
    // the rounding, or the percentage would divide by zero.
    auto zero = MemoryUsagePercent(MemInfo{512, 0, 0, 0, 0});
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().text, "/proc/meminfo: total memory is 0");
    // More free than total (a torn read): nothing in use rather than a wrapped-around figure.
    auto torn = MemoryUsagePercent(MemInfo{2048, 4096, 0, 0, 0});
    ASSERT_TRUE(torn);
    EXPECT_DOUBLE_EQ(*torn, 0.0);
}

TEST(Temperature, MillidegreesFromTheThermalZone) {
    // No value in degrees means that the text must be refused. Spaces and newlines around the
    // number are ignored, but a decimal point, a second number or an empty text is an error.
    const struct {
        const char* text;
        std::optional<double> degrees;
    } cases[] = {
        {"48312\n", 48.312}, {"  -5000 \n", -5.0}, {"0", 0.0}, {"", std::nullopt}, {"hot\n", std::nullopt},
        {"48.3\n", std::nullopt}, {"48312 48000\n", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = ParseTemperature(c.text);
        // Past this line, either both sides hold a value or neither does, so the comparison below
        // can read both.
        ASSERT_EQ(got.has_value(), c.degrees.has_value()) << c.text;
        if (c.degrees) {
            EXPECT_DOUBLE_EQ(*got, *c.degrees);
        }
    }
    // The quoted text has lost its newline, so the trimming happens before the number is parsed.
    EXPECT_EQ(ParseTemperature("hot\n").error().text, "strconv.Atoi: parsing \"hot\": invalid syntax");

    TempDir dir;
    auto read = ReadCpuTemperature(dir.Write("temp", "48312\n"));
    ASSERT_TRUE(read);
    EXPECT_DOUBLE_EQ(*read, 48.312);
    // The file error keeps its path and system text, so a missing sensor can be told from a
    // garbled reading.
    auto missing = ReadCpuTemperature(dir.Path("none"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "open " + dir.Path("none") + ": No such file or directory");
}

}  // namespace
}  // namespace virerud::monitoring
