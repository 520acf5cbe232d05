#pragma once
// The companion service: installed as a user unit when it is not running, then asked over its
// socket until it reports "idle". The installation runs as steps on a thread of its own.

#include "common/DutyThread.hpp"
#include "companion/CompanionSocket.hpp"
#include "updates/ServiceInstaller.hpp"

#include <string>

namespace virerud::updates {

struct CompanionTiming {
    std::chrono::milliseconds pingRetry{10'000};  // between answers other than "idle"
    int maxPingFailures = 3;                      // connection failures tolerated before giving up
};

class CompanionService {
public:
    CompanionService(logger::LoggerSync& log, ServiceInstaller& installer, const companion::CompanionSocket& socket,
                     std::string gateType, CompanionTiming timing = {});
    ~CompanionService();

    // Install: returns at once; when the service is not running, the installation runs as steps
    // on the service's own thread.
    void Install();

    // pingRoutine: the answer once the companion is "idle"; an error after too many failed
    // connections or when stopped.
    Result<companion::UdsResponsePayload> PingRoutine(std::stop_token st, const std::string& command, int hours,
                                                      int minutes);

private:
    // One round of the ping routine: the answer once the companion is "idle", an error after too
    // many failed connections, nullopt to ask again after the ping pause.
    std::optional<Result<companion::UdsResponsePayload>> PingOnce(const std::string& command, int hours, int minutes,
                                                                  int& failures);
    // One step of the installation; the pause before the next, or nullopt when it is over.
    std::optional<std::chrono::milliseconds> InstallationStep();

    logger::LoggerSync& log_;
    ServiceInstaller& installer_;
    const companion::CompanionSocket& socket_;
    std::string gateType_;
    CompanionTiming timing_;
    InstallSteps installation_;  // used by the installation's runs only, like pingFailures_
    int pingFailures_ = 0;
    // Last: stopped, a step in progress waited for, before the rest goes.
    DutyThread installing_;
};

}  // namespace virerud::updates
