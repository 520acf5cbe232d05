#include "updates/CompanionService.hpp"

#include "lib/logger/GoFormat.hpp"

namespace virerud::updates {

CompanionService::CompanionService(logger::LoggerSync& log, ServiceInstaller& installer,
                                   const companion::CompanionSocket& socket, std::string gateType, CompanionTiming timing)
    : log_(log), installer_(installer), socket_(socket), gateType_(std::move(gateType)), timing_(timing) {}

CompanionService::~CompanionService() { tasks_.StopAndJoin(); }

void CompanionService::Install() {
    if (installer_.IsServiceRun()) {
        log_.Info("Service 2 install: Virerud service 2 is already installed, skip installation process");
        return;
    }
    log_.Info("Service 2 install: Virerud service 2 is not installed");
    tasks_.Start([this](std::stop_token st) { InstallationTask(st); });
}

void CompanionService::InstallationTask(std::stop_token st) {
    const auto& settings = installer_.settings();
    for (;;) {
        log_.Info("Service 2 install: starting virerud service 2 installation");
        if (!installer_.DownloadServiceRoutine(st, "normal") || !installer_.CreateServiceRoutine(st) ||
            !installer_.RunServiceRoutine(st))
            return;
        if (!SleepFor(st, settings.settle)) return;
        auto answer = PingRoutine(st, "ping", 0, 0);
        if (st.stop_requested()) return;
        if (answer) {
            log_.Info("Service 2 install: ping response " + companion::Describe(*answer));
            log_.Info("Service 2 install: virerud service 2 installation success, routine closed");
            return;
        }
        log_.Infof("Service 2 install: there is a fatal error in creating virerud service 2 %v, restarting installation in %v seconds",
                   answer.error().text, 10);
        if (!SleepFor(st, settings.retry)) return;
    }
}

Result<companion::UdsResponsePayload> CompanionService::PingRoutine(std::stop_token st, const std::string& command,
                                                                    int hours, int minutes) {
    int failures = 0;
    for (;;) {
        log_.Info("Service 2 install: ping routine started");
        auto answer = socket_.cmd(command, gateType_, hours, minutes);
        if (!answer) {
            log_.Infof("Service 2 install: ping routine failed: %v or virerud service 2 is not running", answer.error().text);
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
        if (!SleepFor(st, timing_.pingRetry)) return Fail("stopped");
    }
}

}  // namespace virerud::updates
