// The bridge's records as texts, and what the reporter sends or holds back.

#include "monitoring/BridgeReporter.hpp"

#include "lib/logger/LoggerSync.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace virerud::monitoring {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

TEST(IndicatorMessage, EachInputLandsOnItsOwnKey) {
    // Pointers to members let one loop switch on a single light at a time and pair it with the key
    // it must appear under.
    const struct {
        bool lane::IndicatorLights::*field;
        const char* key;
    } cases[] = {
        {&lane::IndicatorLights::loop1, "loop_1"},         {&lane::IndicatorLights::loop2, "loop_2"},
        {&lane::IndicatorLights::paymentReader, "payment_reader"}, {&lane::IndicatorLights::qrReader, "qr_reader"},
        {&lane::IndicatorLights::printer, "printer"},      {&lane::IndicatorLights::button1, "button_1"},
        {&lane::IndicatorLights::button2, "button_2"},     {&lane::IndicatorLights::limitTop, "limit_top"},
        {&lane::IndicatorLights::limitBottom, "limit_down"}, {&lane::IndicatorLights::network, "network"},
    };
    for (const auto& c : cases) {
        lane::IndicatorLights s;
        s.*c.field = true;
        const Json parsed = Json::parse(IndicatorMessage(s));
        ASSERT_EQ(parsed.size(), 10u);
        // Exactly the key of the light that was set may be true. Two inputs swapped in the message
        // would fail here, which a check of the set key in one fixed sample could miss.
        for (const auto& [key, value] : parsed.items()) EXPECT_EQ(value.get<bool>(), key == c.key) << c.key << " " << key;
    }
    // The values follow the order of the struct's members, which is not the order of the keys: the
    // tenth value is false, yet network comes out true. The text is compared as a whole because
    // parsing it would lose the key order and the spacing.
    EXPECT_EQ(IndicatorMessage({true, false, true, false, true, false, true, false, true, false}),
              "{\"loop_1\":true,\"loop_2\":false,\"payment_reader\":false,\"qr_reader\":true,\"printer\":false,"
              "\"button_1\":true,\"button_2\":false,\"limit_top\":true,\"limit_down\":false,\"network\":true}");
}

TEST(ResourceMessage, TwoDecimalsEach) {
    // The third decimal is rounded away, so 48.312 becomes 48.31. This text has a space after
    // colons and commas, unlike the indicator text.
    EXPECT_EQ(ResourceMessage({12.5, 58.75, 48.312}), "{\"cpu\": 12.50, \"memory\": 58.75, \"temperature\": 48.31}");
    EXPECT_EQ(ResourceMessage({0, 100, -5}), "{\"cpu\": 0.00, \"memory\": 100.00, \"temperature\": -5.00}");
}

TEST(LogRecord, LocalTimestampWithoutFraction) {
    // setenv may invalidate the pointer that getenv returned, so the value is copied first.
    // Afterwards the pointer serves just to tell whether TZ was set at all. In TZ strings the sign
    // is reversed: WIB-7 is seven hours ahead of UTC.
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    ::setenv("TZ", "WIB-7", 1);
    ::tzset();
    // 2025-01-31 01:05:09.750 UTC is 08:05:09 in WIB.
    const auto when = std::chrono::system_clock::from_time_t(1738285509) + 750ms;
    const Json r = LogRecord(kResourcesTag, "{}", when);
    // The old zone is put back before the check, so later tests in this process see it whether or
    // not the check passes.
    if (old) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
    // The 750 ms are cut off, not rounded: the record says 08:05:09 and not 08:05:10.
    EXPECT_EQ(r, (Json{{"tag", "RESOURCES"}, {"timestamp", "2025-01-31 08:05:09"}, {"message", "{}"}}));
}

// Stands in for the network, the clock and the sensors with plain fields. The lambdas read those
// fields at the moment they are called, so a test can change a value between two calls to the same
// reporter.
struct ReporterFixture : ::testing::Test {
    logger::LoggerSync log{"CONTROL", true};
    std::vector<Json> sent;
    // Success by default; a test assigns a failure to make the link refuse records.
    Result<> sendResult;
    bool internet = true;
    int connectivityChecks = 0;
    Result<double> cpu = 12.5, memory = 58.75, temperature = 48.312;
    std::chrono::system_clock::time_point now = std::chrono::system_clock::from_time_t(1738285509);

    // Declared last, so that the fields its lambdas use exist before it is built and are still
    // there when it is destroyed.
    BridgeReporter reporter{
        log,
        BridgeLinks{[this](const Json& records) -> Result<> {
                        // Records are stored before the result is returned, so a send that fails
                        // is counted in sent as well.
                        sent.push_back(records);
                        return sendResult;
                    },
                    [this] {
                        // Counts the checks, which lets a test prove that the connection was not
                        // even looked at.
                        ++connectivityChecks;
                        return internet;
                    },
                    [this] { return now; }},
        ResourceProbes{[this] { return cpu; }, [this] { return memory; }, [this] { return temperature; }}};
};

TEST_F(ReporterFixture, IndicatorRecordOnlyWithNetwork) {
    lane::IndicatorLights s;
    s.loop1 = true;
    s.network = true;
    ASSERT_TRUE(reporter.SendIndicator(s));
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0].is_array());
    // A single record still travels as an array of one element.
    ASSERT_EQ(sent[0].size(), 1u);
    EXPECT_EQ(sent[0][0]["tag"], "INDICATOR");
    EXPECT_EQ(sent[0][0]["message"], IndicatorMessage(s));
    EXPECT_EQ(sent[0][0]["timestamp"], RecordTimestamp(now));

    // The internet field stays true throughout this test, so the refusal comes from the network
    // light in the given state.
    s.network = false;
    auto offline = reporter.SendIndicator(s);
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error().text, "no internet connection");
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(ReporterFixture, ResourceRecordAfterMeasurementsAndConnectivity) {
    ASSERT_TRUE(reporter.SendResources());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0]["tag"], "RESOURCES");
    EXPECT_EQ(sent[0][0]["message"], "{\"cpu\": 12.50, \"memory\": 58.75, \"temperature\": 48.31}");
}

TEST_F(ReporterFixture, NothingSentWhenAMeasurementOrTheNetworkFails) {
    temperature = Fail("open /sys/class/thermal/thermal_zone0/temp: No such file or directory");
    auto noTemperature = reporter.SendResources();
    ASSERT_FALSE(noTemperature);
    EXPECT_EQ(noTemperature.error().text, "open /sys/class/thermal/thermal_zone0/temp: No such file or directory");
    // A failed measurement ends the report before the connection is checked.
    EXPECT_EQ(connectivityChecks, 0);

    temperature = 40.0;
    // Here the probe succeeds but its figure is not a number, and that must stop the report too.
    cpu = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(reporter.SendResources());

    cpu = 1.0;
    internet = false;
    auto offline = reporter.SendResources();
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error().text, "no internet connection");
    // Has to come before the next step, where the link records what it gets even though it then
    // fails.
    EXPECT_TRUE(sent.empty());

    internet = true;
    sendResult = Fail("error sending request: Couldn't connect to server");
    auto down = reporter.SendResources();
    ASSERT_FALSE(down);
    // An error from the link gets a prefix, while the two earlier kinds are passed on as they are.
    EXPECT_EQ(down.error().text, "error send data: error sending request: Couldn't connect to server");
}

TEST_F(ReporterFixture, AnOutageIsLoggedWhenItStartsAndWhenItEnds) {
    internet = false;
    ::testing::internal::CaptureStdout();
    // Five failures in a row make up one outage, and the log may mention it once.
    for (int i = 0; i < 5; ++i) reporter.ReportResources();
    internet = true;
    reporter.ReportResources();
    // The second success comes after the recovery has been logged; it brings the number of sent
    // records to 2.
    reporter.ReportResources();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string failed = "resource report failed: no internet connection";
    ASSERT_NE(out.find(failed), std::string::npos) << out;
    // Searches again from just behind the first match. Finding nothing proves that the failure was
    // logged a single time.
    EXPECT_EQ(out.find(failed, out.find(failed) + 1), std::string::npos) << out;
    EXPECT_NE(out.find("resource report sent again"), std::string::npos) << out;
    EXPECT_EQ(sent.size(), 2u);
}

}  // namespace
}  // namespace virerud::monitoring
