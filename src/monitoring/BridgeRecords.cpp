/*
 * Builds the texts sent to the monitoring bridge: the two messages are printed into fixed buffers,
 * and LogRecord wraps such a message with its tag and local time.
 */
#include "monitoring/BridgeRecords.hpp"

#include <cstdio>
#include <ctime>

namespace virerud::monitoring {

namespace {
const char* Bool(bool b) { return b ? "true" : "false"; }
}  // namespace

std::string IndicatorMessage(const lane::IndicatorLights& s) {
    // Large enough: with all ten flags "false" the text is 175 characters long.
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "{\"loop_1\":%s,\"loop_2\":%s,\"payment_reader\":%s,\"qr_reader\":%s,\"printer\":%s,"
                  "\"button_1\":%s,\"button_2\":%s,\"limit_top\":%s,\"limit_down\":%s,\"network\":%s}",
                  Bool(s.loop1), Bool(s.loop2), Bool(s.paymentReader), Bool(s.qrReader), Bool(s.printer),
                  Bool(s.button1), Bool(s.button2), Bool(s.limitTop), Bool(s.limitBottom), Bool(s.network));
    return buf;
}

// Values are rounded to two decimals, 41.257 to 41.26. They must be finite, since "nan" or "inf"
// is not valid JSON; SendResources checks this beforehand.
std::string ResourceMessage(const ResourceSample& s) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "{\"cpu\": %.2f, \"memory\": %.2f, \"temperature\": %.2f}", s.cpu, s.memory,
                  s.temperature);
    return buf;
}

std::string RecordTimestamp(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    ::localtime_r(&t, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return buf;
}

// The message goes in as a string, not as a nested object, so its quotes are escaped when the
// record is serialized.
nlohmann::json LogRecord(std::string_view tag, std::string message, std::chrono::system_clock::time_point when) {
    return nlohmann::json{{"tag", tag}, {"timestamp", RecordTimestamp(when)}, {"message", std::move(message)}};
}

}  // namespace virerud::monitoring
