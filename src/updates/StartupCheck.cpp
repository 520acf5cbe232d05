/*
 * Decides at start-up whether to install the offered release, and reports the outcome to the
 * caller. The checks run from cheapest to costliest: the hour, the version file, the running
 * version, the record of a failed release; only then do the screens change and the blocking
 * install begin.
 */
#include "updates/StartupCheck.hpp"

#include <ctime>

namespace virerud::updates {

StartupUpdateResult CheckUpdateAtStartup(logger::LoggerSync& log, FirmwareUpdater& updater, const std::string& versionUrl,
                                         int localHour, const UpdateScreens& screens, const FailedRelease& failed,
                                         FailedRelease::Clock::time_point now, std::chrono::seconds installLimit) {
    // Any minute from 03:00 to 03:59 gives 3; the server is not asked at all.
    if (localHour == 3) return {StartupUpdate::Skipped, {}};
    log.Info("Checking The OTA Update");
    auto offer = updater.LatestVersion(versionUrl);
    if (!offer) {
        log.Error("do not get virerud latest version");
        return {StartupUpdate::Unreadable, {}};
    }
    // Only equality counts: with 1.4 running, an offered 1.3 passes on to the next check.
    if (offer->version == updater.settings().ownVersion) {
        log.Info("Virerud is up to date");
        failed.Forget();
        return {StartupUpdate::UpToDate, offer->version};
    }
    // Tested before the screens are touched, so a release held back here leaves the display alone.
    if (failed.FailedRecently(*offer, now)) {
        log.Errorf("Virerud update %s failed recently, starting on %s", offer->version, updater.settings().ownVersion);
        return {StartupUpdate::FailedRecently, offer->version};
    }
    // Each screen is optional; calling an empty std::function would throw.
    if (screens.standby) screens.standby();
    if (screens.wait) screens.wait("Mengunduh pembaruan sistem, mohon tunggu...");
    // The lane stays closed while this runs: a crawling download must not keep it closed.
    auto updated = updater.Update(versionUrl, UpdateConstraints{.deadline = std::chrono::steady_clock::now() + installLimit});
    if (!updated) {
        log.Error(updated.error().text);
        // Remembered before it is shown: a restart right after the screen must not try it again.
        failed.Remember(*offer, now);
        if (screens.updateFailed) screens.updateFailed();
        return {StartupUpdate::Failed, offer->version};
    }
    failed.Forget();
    if (screens.updateDone) screens.updateDone();
    return {StartupUpdate::Installed, offer->version};
}

int LocalHourNow() {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&t, &local);
    return local.tm_hour;
}

}  // namespace virerud::updates
