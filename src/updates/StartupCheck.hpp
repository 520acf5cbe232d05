#pragma once
// The update check at start-up: outside 03:00-03:59 local time, a release other than the running
// one is installed while the display says so. A successful install ends the process (the
// service manager starts the new release); a failed one is shown, remembered and the lane starts
// on the running release.

#include "lib/logger/LoggerSync.hpp"
#include "updates/FailedRelease.hpp"
#include "updates/Firmware.hpp"

#include <functional>
#include <string>

namespace virerud::updates {

// What the display shows during the check.
struct UpdateScreens {
    std::function<void()> standby;
    std::function<void(const std::string& message)> wait;
    std::function<void()> updateFailed;   // "Pembaruan sistem gagal", code "914"
    std::function<void()> updateDone;     // "System Update", no code
};

enum class StartupUpdate {
    Skipped,         // the hour of 03:00
    Unreadable,      // no version file
    UpToDate,
    FailedRecently,  // the same release failed a short while ago
    Failed,          // installing failed: the lane starts on the running release
    Installed,       // the caller ends the process with status 1
};

struct StartupUpdateResult {
    StartupUpdate outcome;
    std::string foundVersion;  // the version file's version; empty when skipped or unreadable
};

StartupUpdateResult CheckUpdateAtStartup(logger::LoggerSync& log, FirmwareUpdater& updater, const std::string& versionUrl,
                                         int localHour, const UpdateScreens& screens, const FailedRelease& failed,
                                         FailedRelease::Clock::time_point now,
                                         std::chrono::seconds installLimit = std::chrono::seconds(180));

// The hour of the local time, as the check uses it.
int LocalHourNow();

}  // namespace virerud::updates
