#pragma once
// The companion service: installed as a user unit when it is not running, then asked over its
// socket until it reports "idle".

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

    // Install: returns at once; the installation runs on its own task when the service is not
    // running.
    void Install();

    // pingRoutine: the answer once the companion is "idle"; an error after too many failed
    // connections or when stopped.
    Result<companion::UdsResponsePayload> PingRoutine(std::stop_token st, const std::string& command, int hours,
                                                      int minutes);

private:
    void InstallationTask(std::stop_token st);

    logger::LoggerSync& log_;
    ServiceInstaller& installer_;
    const companion::CompanionSocket& socket_;
    std::string gateType_;
    CompanionTiming timing_;
    TaskGroup tasks_;
};

}  // namespace virerud::updates
