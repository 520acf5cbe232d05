/*
 * Reports the lane's indicators and the machine's load to the monitoring bridge through the
 * callbacks in BridgeLinks. Both reports end in Send, which stamps one record and passes it on,
 * and failures go back to the caller as a Result. FailureNotice condenses a series of such results
 * into a few log lines.
 */
#include "monitoring/BridgeReporter.hpp"

#include "lib/logger/LoggerSync.hpp"
#include "monitoring/SystemStats.hpp"

#include <cmath>

namespace virerud::monitoring {

// The CPU probe holds a reference, so the CpuUsage object must outlive the returned probes; the
// paths are moved into theirs.
ResourceProbes BoardProbes(CpuUsage& cpu, std::string meminfoPath, std::string thermalPath) {
    return ResourceProbes{
        [&cpu] { return cpu.Average(); },
        [path = std::move(meminfoPath)] { return ReadMemoryUsage(path); },
        [path = std::move(thermalPath)] { return ReadCpuTemperature(path); },
    };
}

// Logs changes only: the outcomes A, A, B, success give a warning for A, one for B and a single
// "sent again".
void FailureNotice::Note(const Result<>& outcome) {
    std::scoped_lock lock(mutex_);
    if (outcome) {
        if (failing_) log_.Infof("%s sent again", what_);
        failing_.reset();
        return;
    }
    // An empty failing_ equals no text, so the first failure is always logged.
    if (failing_ == outcome.error().text) return;
    failing_ = outcome.error().text;
    log_.Warnf("%s failed: %v", what_, *failing_);
}

BridgeReporter::BridgeReporter(logger::LoggerSync& log, BridgeLinks links, ResourceProbes probes)
    : links_(std::move(links)),
      probes_(std::move(probes)),
      indicatorNotice_(log, "indicator report"),
      resourceNotice_(log, "resource report") {}

Result<> BridgeReporter::SendIndicator(const lane::IndicatorLights& state) {
    if (!state.network) return Fail("no internet connection");
    return Send(kIndicatorTag, IndicatorMessage(state));
}

Result<> BridgeReporter::SendResources() {
    ResourceSample sample;
    // The first probe that fails ends the report, so a partly filled sample is never sent.
    for (auto [probe, value] : {std::pair{&probes_.cpu, &sample.cpu}, std::pair{&probes_.memory, &sample.memory},
                                std::pair{&probes_.temperature, &sample.temperature}}) {
        auto got = (*probe)();
        if (!got) return std::unexpected(got.error());
        if (!std::isfinite(*got)) return Fail("measurement is not a number");
        *value = *got;
    }
    if (!links_.internetReachable()) return Fail("no internet connection");
    return Send(kResourcesTag, ResourceMessage(sample));
}

Result<> BridgeReporter::Send(std::string_view tag, std::string message) {
    // sendLog takes a list of records, hence the array around a single one.
    auto sent = links_.sendLog(nlohmann::json::array({LogRecord(tag, std::move(message), links_.now())}));
    if (!sent) return Fail("error send data: " + sent.error().text);
    return {};
}

}  // namespace virerud::monitoring
