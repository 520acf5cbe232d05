/*
 * Builds the updaters and service installers from one set of settings and offers the controller
 * its entry points to them. The installers and the firmware updater share one server object and
 * one logger. At start-up each service's offer is fetched and handed to its installer, and then
 * the service object built on that installer does the work.
 */
#include "updates/Updates.hpp"

#include "platform/http/HttpClient.hpp"
#include "updates/StagedFile.hpp"

namespace virerud::updates {

namespace {

FirmwareSettings FirmwareFrom(const UpdatesSettings& s) {
    FirmwareSettings f;
    f.workDir = s.workDir;
    f.connectivityUrl = s.connectivityUrl;
    f.releaseKey = s.releaseKey;
    return f;
}

ServiceSettings ServiceFrom(const UpdatesSettings& s, ServiceKind kind) {
    ServiceSettings out;
    out.kind = kind;
    out.files = kind == ServiceKind::FrontEnd ? FrontEndFiles(s.systemRoot) : CompanionFiles(s.systemRoot);
    // The same list without the root: files are reached under systemRoot, while the unit files
    // name paths as the board itself sees them.
    out.unitFiles = kind == ServiceKind::FrontEnd ? FrontEndFiles("") : CompanionFiles("");
    out.stagingRoot = s.systemRoot + "/tmp";
    out.startScriptUrl = s.startScriptUrl;
    out.releaseKey = s.releaseKey;
    return out;
}

}  // namespace

// The members are built in the order the header declares them, and later ones use earlier ones:
// settings_ must come before server_ and the installers, and the installers before the services
// that refer to them. Destruction runs the other way round, so a service goes before its
// installer. The leftovers are cleared here, before this object can stage files of its own.
Updates::Updates(logger::LoggerSync& log, UpdatesSettings settings, const companion::CompanionSocket& socket,
                 FrontEndLane lane)
    : log_(log),
      settings_(std::move(settings)),
      server_(settings_.transfers),
      firmware_(log_, server_, FirmwareFrom(settings_)),
      failed_(settings_.workDir + "/.virerud_failed_update"),
      frontEndInstaller_(log_, server_, settings_.commands, ServiceFrom(settings_, ServiceKind::FrontEnd)),
      companionInstaller_(log_, server_, settings_.commands, ServiceFrom(settings_, ServiceKind::Companion)),
      frontEnd_(log_, frontEndInstaller_, std::move(lane)),
      companion_(log_, companionInstaller_, socket, settings_.gateType) {
    // A download or record cut short by a kill or a power cut left its staged file behind.
    for (const char* prefix : {".virerud_download.", ".virerud_failed."})
        for (const std::string& path : RemoveStagedLeftovers(settings_.workDir, prefix))
            log_.Infof("removed the unfinished download %s", path);
    frontEndInstaller_.RemoveStagedLeftovers();
    companionInstaller_.RemoveStagedLeftovers();
}

Updates::~Updates() = default;

StartupUpdateResult Updates::CheckAtStartup(const std::string& versionUrl, const UpdateScreens& screens) {
    return CheckUpdateAtStartup(log_, firmware_, versionUrl, LocalHourNow(), screens, failed_,
                                FailedRelease::Clock::now(), settings_.startupUpdateLimit);
}

UpdateResult<std::string> Updates::FirmwareUpdate(const std::string& versionUrl) {
    // The origin comes from the settings and not from versionUrl, since a URL named by the request
    // cannot vouch for itself. Unlike the start-up check, no deadline is set.
    return firmware_.Update(versionUrl, UpdateConstraints{.trustedOrigin = http::UrlOrigin(settings_.versionUpdateUrl)});
}

std::string Updates::StartFrontEnd(const std::string& versionUrl) {
    auto offer = frontEndInstaller_.FetchOffer(versionUrl);
    if (!offer) {
        log_.Info("FE service install: failed to get FE service installation parameters");
        // An empty offer stands in, so the front end's install step and scheduler still run
        // without a version file; the caller then gets an empty version.
        offer = ReleaseOffer{};
    }
    // Must precede Install, which works through this same installer.
    frontEndInstaller_.SetOffer(*offer);
    frontEnd_.Install();
    frontEnd_.StartScheduler();
    return offer->version;
}

void Updates::StartCompanion(const std::string& versionUrl) {
    auto offer = companionInstaller_.FetchOffer(versionUrl);
    if (!offer) {
        log_.Info("Service 2 install: failed to get virerud 2 service installation parameters");
        // Unlike the front end, the companion is left alone without an offer.
        return;
    }
    log_.Info("Service 2 install: success get virerud 2 service installation parameters, continue to service installation");
    companionInstaller_.SetOffer(*offer);
    companion_.Install();
}

}  // namespace virerud::updates
