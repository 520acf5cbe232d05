#include "updates/CompanionService.hpp"

#include "lib/logger/GoFormat.hpp"

namespace virerud::updates {

CompanionService::CompanionService(logger::LoggerSync& log, ServiceInstaller& installer,
                                   const companion::CompanionSocket& socket, std::string gateType, CompanionTiming timing)
    : log_(log), installer_(installer), socket_(socket), gateType_(std::move(gateType)), timing_(timing) {}

CompanionService::~CompanionService() { installing_.Stop(); }

void CompanionService::Install() {
    if (installer_.IsServiceRun()) {
        log_.Info("Service 2 install: Virerud service 2 is already installed, skip installation process");
        return;
    }
    log_.Info("Service 2 install: Virerud service 2 is not installed");
    installing_.Start("companion-inst", std::chrono::milliseconds::zero(),
                      [this](std::stop_token) -> std::optional<DutyThread::Clock::duration> { return InstallationStep(); });
}

std::optional<std::chrono::milliseconds> CompanionService::InstallationStep() {
    const auto& settings = installer_.settings();
    switch (installation_.step) {
    case InstallStep::Begin:
        log_.Info("Service 2 install: starting virerud service 2 installation");
        installation_.step = InstallStep::Download;
        installation_.first = true;
        // Each attempt counts afresh; a count left over from an attempt that gave up would make
        // the first failed ping of the next one final.
        pingFailures_ = 0;
        return std::chrono::milliseconds::zero();
    case InstallStep::Check: {
        auto answer = PingOnce("ping", 0, 0, pingFailures_);
        // Not idle yet: the step stays at Check, so the next run pings again.
        if (!answer) return timing_.pingRetry;
        if (*answer) {
            log_.Info("Service 2 install: ping response " + companion::Describe(**answer));
            log_.Info("Service 2 install: virerud service 2 installation success, routine closed");
            return std::nullopt;
        }
        log_.Infof("Service 2 install: there is a fatal error in creating virerud service 2 %v, restarting installation in %v seconds",
                   answer->error().text, 10);
        installation_.step = InstallStep::Begin;
        return settings.retry;
    }
    default: return installation_.Next(installer_, "normal");
    }
}

std::optional<Result<companion::UdsResponsePayload>> CompanionService::PingOnce(const std::string& command, int hours,
                                                                                int minutes, int& failures) {
    log_.Info("Service 2 install: ping routine started");
    auto answer = socket_.cmd(command, gateType_, hours, minutes);
    if (!answer) {
        log_.Infof("Service 2 install: ping routine failed: %v or virerud service 2 is not running", answer.error().text);
        // failures holds the connections that failed before this one, and a busy answer does not
        // reset it. With the default limit of 3, the counts 0 to 3 pass and end at 4, so the fifth
        // failed connection returns the error.
        if (failures > timing_.maxPingFailures) {
            log_.Info("Service 2 install: ping routine maximum retry reached, aborting");
            return answer;
        }
        ++failures;
    } else if (answer->Data.State == "idle") {
        log_.Info("Service 2 install: ping routine virerud service 2 state is idle, continue");
        log_.Info("Service 2 install: ping routine finished");
        return answer;
    }
    log_.Info("Service 2 install: ping routine virerud service 2 state is busy, retrying in 10 second");
    return std::nullopt;
}

Result<companion::UdsResponsePayload> CompanionService::PingRoutine(std::stop_token st, const std::string& command,
                                                                    int hours, int minutes) {
    int failures = 0;
    for (;;) {
        if (auto answer = PingOnce(command, hours, minutes, failures)) return *answer;
        // A stop during the pause ends the loop with an error instead of another ping.
        if (!SleepFor(st, timing_.pingRetry)) return Fail("stopped");
    }
}

}  // namespace virerud::updates
