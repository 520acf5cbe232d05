// The lane's periodic reports as timers: the mode watcher's first pass at once and then
// on its period, resource records on theirs, and a quick stop.

#include "control/LaneMonitoring.hpp"

#include "lib/logger/LoggerSync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <stdlib.h>

namespace virerud::control {
namespace {

using namespace std::chrono_literals;

// The hooks append to modes and sent under the mutex, because timers may call them while the test
// thread reads.
struct MonitoringFixture : ::testing::Test {
    logger::LoggerSync log{"CONTROL", true};
    TimerService timers;
    std::string dir = [] {
        // mkdtemp writes the chosen name over the X characters, so it needs a writable array and
        // not a string literal.
        char name[] = "/tmp/lane-monitoring-XXXXXX";
        return std::string(::mkdtemp(name));
    }();
    std::mutex mutex;
    std::vector<std::string> modes;
    std::vector<nlohmann::json> sent;
    std::atomic<bool> internet{true};

    // The monitoring object is a local of the test and is gone by now, so nothing reads the
    // temperature file any more.
    ~MonitoringFixture() override { std::filesystem::remove_all(dir); }

    std::unique_ptr<LaneMonitoring> Make(LaneMonitoring::Periods periods) {
        // The temporary stream closes at the end of this statement, so the value is in the file
        // before the monitoring object exists. 48312 is reported as 48.31.
        std::ofstream(dir + "/temp") << "48312\n";
        return std::make_unique<LaneMonitoring>(
            log, timers,
            LaneMonitoring::Hooks{[] { return std::string("00:00:00 - 00:00:00"); },  // dark all day
                                  [this](const std::string& mode) {
                                      std::scoped_lock lock(mutex);
                                      modes.push_back(mode);
                                  },
                                  [this](const nlohmann::json& records) -> Result<> {
                                      std::scoped_lock lock(mutex);
                                      sent.push_back(records);
                                      return {};
                                  },
                                  [this] { return internet.load(); }},
            LaneMonitoring::Paths{"/proc/stat", "/proc/meminfo", dir + "/temp"}, periods);
    }

    // Takes the mutex itself, so it must not be called by a test that already holds it.
    std::size_t Sent() {
        std::scoped_lock lock(mutex);
        return sent.size();
    }
};

TEST_F(MonitoringFixture, FirstModePassAtOnceThenOnlyChangesAndResourcesOnTheirPeriod) {
    // The mode watcher runs every 50 ms and the resource reports every 100 ms.
    auto monitoring = Make({50ms, 100ms});
    monitoring->StartModeWatcher();
    std::this_thread::sleep_for(30ms);
    {
        std::scoped_lock lock(mutex);
        EXPECT_EQ(modes, (std::vector<std::string>{"dark"}));  // before its first period ran out
    }
    monitoring->StartResourceReports();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Sent(), 0u);  // the first record one period after the start
    std::this_thread::sleep_for(480ms);
    // About 530 ms after the start some five records are due; the bounds of 3 and 6 leave slack
    // for a busy machine.
    const std::size_t records = Sent();
    EXPECT_GE(records, 3u);
    EXPECT_LE(records, 6u);
    std::scoped_lock lock(mutex);
    // Some 560 ms have passed, about eleven watcher periods, yet the hook was called once.
    EXPECT_EQ(modes.size(), 1u);  // the mode never changed
    EXPECT_EQ(sent.back()[0]["tag"], "RESOURCES");
    EXPECT_NE(sent.back()[0]["message"].get<std::string>().find("\"temperature\": 48.31}"), std::string::npos);
}

TEST_F(MonitoringFixture, NoResourceRecordWithoutNetworkAndAQuickStop) {
    internet = false;
    auto monitoring = Make({10s, 50ms});
    monitoring->StartResourceReports();
    // Six report periods fit in here, so the missing records are due to the network hook.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Sent(), 0u);
    const auto start = std::chrono::steady_clock::now();
    monitoring.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

TEST_F(MonitoringFixture, IndicatorRecordsCarryTheState) {
    auto monitoring = Make({});
    monitoring->ReportIndicator({true, false, false, true, true, true, true, true, false, false});
    // Only the fifth value differs from the call above. The internet hook still returns true, so
    // the record's own network value is what drops it.
    monitoring->ReportIndicator({true, false, false, true, false, true, true, true, false, false});  // no network
    std::scoped_lock lock(mutex);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0]["tag"], "INDICATOR");
    // The message is JSON inside a string, so this comparison fixes the key order too.
    EXPECT_EQ(sent[0][0]["message"],
              "{\"loop_1\":true,\"loop_2\":false,\"payment_reader\":true,\"qr_reader\":true,\"printer\":true,"
              "\"button_1\":false,\"button_2\":false,\"limit_top\":false,\"limit_down\":true,\"network\":true}");
}

}  // namespace
}  // namespace virerud::control
