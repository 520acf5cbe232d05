#include "updates/FrontEndService.hpp"

#include "common/LocalTime.hpp"
#include "lib/logger/GoFormat.hpp"

#include <cstring>

#include <unistd.h>

namespace virerud::updates {

using namespace std::chrono_literals;
using K = UpdateErrorKind;

std::optional<std::time_t> ParseLocalSchedule(const std::string& text) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), "%Y-%m-%d %H:%M", &tm);
    if (end == nullptr || *end != '\0') return std::nullopt;
    tm.tm_isdst = -1;
    const std::time_t t = common::LocalToTime(tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return t;
}

// Drops the seconds, so two times within the same minute give equal texts; Tick relies on this.
std::string FormatLocalMinute(std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

FrontEndService::FrontEndService(logger::LoggerSync& log, ServiceInstaller& installer, FrontEndLane lane,
                                 SchedulerTiming timing)
    : log_(log), installer_(installer), lane_(std::move(lane)), timing_(timing) {}

FrontEndService::~FrontEndService() {
    ticks_.Stop();
    installing_.Stop();
    std::lock_guard lock(restartMu_);
    restarting_.Stop();
}

void FrontEndService::Install() {
    if (installer_.IsServiceRun()) {
        log_.Info("FE binary install: Virerud FE service is already installed, skip installation process");
        return;
    }
    log_.Info("FE binary install: Virerud FE service is not installed");
    installing_.Start("frontend-inst", std::chrono::milliseconds::zero(),
                      [this](std::stop_token) -> std::optional<DutyThread::Clock::duration> { return InstallationStep(); });
}

std::optional<std::chrono::milliseconds> FrontEndService::InstallationStep() {
    const auto& settings = installer_.settings();
    switch (installation_.step) {
    case InstallStep::Begin:
        log_.Info("FE binary install: starting virerud FE service installation");
        installation_.first = true;
        // A binary already on disk goes straight to Create. This also holds when a failed Check
        // leads back to Begin, so a retry downloads only if the file is missing.
        if (::access(settings.files.ExecutablePath().c_str(), F_OK) == 0) {
            log_.Info("FE binary install: binary already exists. Skipping download to prevent boot update.");
            installation_.step = InstallStep::Create;
        } else {
            log_.Info("FE binary install: binary not found locally, running download service");
            installation_.step = InstallStep::Download;
        }
        return std::chrono::milliseconds::zero();
    case InstallStep::Check:
        if (installer_.IsServiceRun()) {
            log_.Info("FE binary install: FE service is running successfully");
            log_.Info("FE binary install: virerud FE service installation success, routine closed");
            return std::nullopt;
        }
        log_.Infof("FE binary install: there is a fatal error in creating virerud FE service, restarting installation in %v seconds", 10);
        installation_.step = InstallStep::Begin;
        return settings.retry;
    default: return installation_.Next(installer_, "normal");
    }
}

void FrontEndService::StartScheduler() {
    ticks_.Start("frontend-sched", timing_.tick, [this](std::stop_token st) -> std::optional<DutyThread::Clock::duration> {
        Tick(st, std::time(nullptr));
        return timing_.tick;
    });
}

void FrontEndService::Tick(std::stop_token st, std::time_t now) {
    const FrontEndSchedule s = lane_.schedule ? lane_.schedule() : FrontEndSchedule{};
    if (s.schedule.empty()) return;
    const auto at = ParseLocalSchedule(s.schedule);
    if (!at) return;
    const std::time_t downloadAt = *at - static_cast<std::time_t>(s.downloadMinutes) * 60;
    const std::string nowText = FormatLocalMinute(now);

    if (s.schedule != lastDownload_ && (now > downloadAt || nowText == FormatLocalMinute(downloadAt))) {
        log_.Info("FE Scheduler: Time to download FE update");
        if (!ScheduledDownload(st)) {
            if (st.stop_requested()) return;
            // Restarting into the release that is already there would be no update.
            log_.Errorf("FE Scheduler: download gave up after %d attempts, no restart for schedule %s",
                        timing_.downloadAttempts, s.schedule);
            lastRestart_ = s.schedule;
        }
        lastDownload_ = s.schedule;
    }
    if (s.schedule != lastRestart_ && (now > *at || nowText == FormatLocalMinute(*at))) {
        log_.Info("FE Scheduler: Time to restart FE service");
        lastRestart_ = s.schedule;
        StartRestart(s.restartDelaySeconds > 0 ? s.restartDelaySeconds : 3);
    }
}

// False means either that the attempts ran out or that a stop came during a pause; Tick tells them
// apart by the stop token. The pause comes before each attempt but the first, so 3 attempts have 2
// pauses and the last failure returns at once.
bool FrontEndService::ScheduledDownload(std::stop_token st) {
    for (int attempt = 1; attempt <= timing_.downloadAttempts; ++attempt) {
        if (attempt > 1 && !SleepFor(st, installer_.settings().retry)) return false;
        auto downloaded = installer_.DownloadService("force");
        if (!downloaded && downloaded.error().kind == K::Checksum) {
            log_.Error("FE Scheduler: checksum mismatch, deleting file and retrying");
            continue;
        }
        if (!downloaded) {
            log_.Errorf("FE Scheduler: download failed: %v, retrying in 10s", downloaded.error().text);
            continue;
        }
        log_.Info("FE Scheduler: download success, checking checksum");
        auto match = installer_.CompareFileDigest();
        if (!match) {
            log_.Errorf("FE Scheduler: checking checksum failed: %v", match.error().text);
            continue;
        }
        if (!*match) {
            log_.Error("FE Scheduler: checksum mismatch, deleting file and retrying");
            continue;
        }
        log_.Info("FE Scheduler: checksum match, download finalized");
        return true;
    }
    return false;
}

// The restart waits for loop 1 to stay free for the delay, each wait a pause between its steps.
void FrontEndService::StartRestart(int delaySeconds) {
    log_.Info("FE Scheduler: Waiting for loop 1 to be empty");
    const auto delay = std::chrono::milliseconds(std::chrono::seconds(delaySeconds));
    std::lock_guard lock(restartMu_);
    restarting_.Start("frontend-rst", std::chrono::milliseconds::zero(),
                      [this, delay, step = RestartStep::WaitFree](
                          std::stop_token) mutable -> std::optional<DutyThread::Clock::duration> {
                          return NextRestartStep(step, delay);
                      });
}

std::optional<std::chrono::milliseconds> FrontEndService::NextRestartStep(RestartStep& step,
                                                                          std::chrono::milliseconds delay) {
    const bool occupied = lane_.loop1Occupied && lane_.loop1Occupied();
    switch (step) {
    case RestartStep::WaitFree:
        if (occupied) return timing_.loopCheck;
        step = RestartStep::StaysFree;
        return delay;
    case RestartStep::StaysFree:
        step = occupied ? RestartStep::WaitFree : RestartStep::Restart;
        return std::chrono::milliseconds::zero();
    case RestartStep::Restart: {
        log_.Info("FE Scheduler: Loop 1 is empty, restarting service");
        if (auto restarted = installer_.RunService(); !restarted) {
            log_.Errorf("FE Scheduler: restart failed: %v", restarted.error().text);
            return std::nullopt;
        }
        log_.Info("FE Scheduler: restart success");
        const std::string version = installer_.offer().version;
        if (version.empty() || !lane_.recordVersion) return std::nullopt;
        const std::optional<Result<>> recorded = lane_.recordVersion(version);
        if (!recorded) return std::nullopt;  // the version file could not be read
        if (!*recorded)
            log_.Errorf("FE Scheduler: failed to update vedorav_odezeza.txt: %v", recorded->error().text);
        else
            log_.Info("FE Scheduler: successfully updated vedorav_odezeza.txt with new version");
        log_.Info("wait for 5 seconds");
        step = RestartStep::Standby;
        return timing_.afterRestart;
    }
    case RestartStep::Standby:
        if (occupied) {
            log_.Info("FE Scheduler: Loop 1 is not empty");
            return std::nullopt;
        }
        log_.Info("set UI to standby");
        if (lane_.standby) lane_.standby();
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace virerud::updates
