#pragma once
// Everything the controller does about software: its own update at start and through the local
// API, rollback, and the display front end and companion services with their installers and the
// front end's schedule. The controller hands it the board's paths and commands and a few narrow
// views of the lane; the installers run on tasks of their own and never hold up the lane.

#include "companion/CompanionSocket.hpp"
#include "updates/CompanionService.hpp"
#include "updates/FailedRelease.hpp"
#include "updates/Firmware.hpp"
#include "updates/FrontEndService.hpp"
#include "updates/StartupCheck.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace virerud::updates {

struct UpdatesSettings {
    std::string workDir = ".";
    std::string systemRoot;       // in front of the board's fixed paths
    std::string connectivityUrl;  // answers 204
    std::string startScriptUrl;   // the front end's start script
    std::optional<platform::crypto::PublicKey> releaseKey;
    // The gate's version file at start: an update asked for through the local API takes its
    // version file and release from this server only (unless a release key decides).
    std::string versionUpdateUrl;
    // The start-up's install of a new release, download included, is over within this; the lane
    // then opens on the running release.
    std::chrono::seconds startupUpdateLimit{180};
    TransferLimits transfers;
    CommandRunner commands;
    std::string gateType;  // told to the companion when it is pinged
};

class Updates {
public:
    // The installers and the front end's scheduler run on threads of their own.
    Updates(logger::LoggerSync& log, UpdatesSettings settings, const companion::CompanionSocket& socket,
            FrontEndLane lane);
    ~Updates();

    // The update check of the start-up; Installed means: end the process with status 1.
    StartupUpdateResult CheckAtStartup(const std::string& versionUrl, const UpdateScreens& screens);

    // The front end: its version file read, installed when not running, its schedule started.
    // Returns the version offered (empty when the version file could not be read).
    std::string StartFrontEnd(const std::string& versionUrl);

    // The companion: installed when its version file was read and it is not running.
    void StartCompanion(const std::string& versionUrl);

    // The local API's slots.
    UpdateResult<std::string> FirmwareUpdate(const std::string& versionUrl);
    UpdateResult<bool> IsRollbackable() { return firmware_.IsRollbackable(); }
    UpdateResult<RollbackVersions> Rollback() { return firmware_.Rollback(); }

private:
    logger::LoggerSync& log_;
    UpdatesSettings settings_;
    UpdateServer server_;
    FirmwareUpdater firmware_;
    FailedRelease failed_;
    ServiceInstaller frontEndInstaller_;
    ServiceInstaller companionInstaller_;
    FrontEndService frontEnd_;
    CompanionService companion_;
};

}  // namespace virerud::updates
