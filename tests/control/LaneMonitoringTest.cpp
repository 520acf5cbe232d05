// The lane's periodic reports, pass by pass: the mode told only when it changes, resource
// records only with network, indicator records with the state.

#include "control/LaneMonitoring.hpp"

#include "lib/logger/LoggerSync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <stdlib.h>

namespace virerud::control {
namespace {

using namespace std::chrono_literals;

struct MonitoringFixture : ::testing::Test {
    logger::LoggerSync log{"CONTROL", true};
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

    std::unique_ptr<LaneMonitoring> Make() {
        std::ofstream(dir + "/temp") << "48312\n";
        return std::make_unique<LaneMonitoring>(
            log,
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
            LaneMonitoring::Paths{"/proc/stat", "/proc/meminfo", dir + "/temp"});
    }

    // Takes the mutex itself, so it must not be called by a test that already holds it.
    std::size_t Sent() {
        std::scoped_lock lock(mutex);
        return sent.size();
    }
};

TEST_F(MonitoringFixture, TheModeIsToldOnlyWhenItChangesAndResourcesCarryTheTemperature) {
    auto monitoring = Make();
    monitoring->ModePass();
    monitoring->ModePass();
    monitoring->ReportResources();
    monitoring->ReportResources();
    std::scoped_lock lock(mutex);
    EXPECT_EQ(modes, (std::vector<std::string>{"dark"}));  // the mode never changed
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent.back()[0]["tag"], "RESOURCES");
    EXPECT_NE(sent.back()[0]["message"].get<std::string>().find("\"temperature\": 48.31}"), std::string::npos);
}

TEST_F(MonitoringFixture, NoResourceRecordWithoutNetwork) {
    internet = false;
    auto monitoring = Make();
    monitoring->ReportResources();
    EXPECT_EQ(Sent(), 0u);
}

TEST_F(MonitoringFixture, IndicatorRecordsCarryTheState) {
    auto monitoring = Make();
    monitoring->ReportIndicator({true, false, false, true, true, true, true, true, false, false});
    monitoring->ReportIndicator({true, false, false, true, false, true, true, true, false, false});  // no network
    std::scoped_lock lock(mutex);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0]["tag"], "INDICATOR");
    EXPECT_EQ(sent[0][0]["message"],
              "{\"loop_1\":true,\"loop_2\":false,\"payment_reader\":true,\"qr_reader\":true,\"printer\":true,"
              "\"button_1\":false,\"button_2\":false,\"limit_top\":false,\"limit_down\":true,\"network\":true}");
}

}  // namespace
}  // namespace virerud::control
