// The controller's own updates and the board's services: the update check of the start-up, the
// front end and the companion installed and kept running, the version file, and the local
// API's update and rollback slots.

#include "control/Controller.hpp"

#include "common/EndProcess.hpp"
#include "companion/CompanionSocket.hpp"
#include "control/VersionFile.hpp"
#include "display/ApiUI.hpp"
#include "control/CustomerMessages.hpp"
#include "platform/process/Process.hpp"
#include "server/ApiServer.hpp"
#include "updates/Updates.hpp"

namespace virerud::control {

bool Controller::startUpdates(const config::Config& cfg) {
    const backend::Gate g = gate();
    updates::UpdatesSettings settings;
    settings.systemRoot = env_.board.root;
    settings.connectivityUrl = env_.board.connectivityUrl;
    settings.startScriptUrl = cfg.EffectiveDownloadUrl() + "/qor-frontend/2.0.0/start.sh";
    settings.versionUpdateUrl = g.VersionUpdateUrl;
    settings.startupUpdateLimit = std::chrono::seconds(cfg.EffectiveStartupUpdateLimit());
    settings.transfers.maxDownloadBytes = static_cast<std::size_t>(cfg.EffectiveDownloadLimitMegabytes()) << 20;
    if (!cfg.UpdatePublicKey.empty()) {
        // A key that cannot be read verifies nothing: it must not let unsigned releases in.
        auto key = platform::crypto::PublicKey::FromPem(cfg.UpdatePublicKey);
        if (!key) log.Errorf("update_public_key: %v; no release will be installed", key.error().text);
        settings.releaseKey = key ? *key : platform::crypto::PublicKey{};
    }
    settings.commands.run = env_.execCommand;
    settings.commands.capture = [](const std::vector<std::string>& argv) { return platform::CaptureCommand(argv); };
    settings.gateType = g.Type;
    updates::FrontEndLane lane;
    lane.schedule = [this] {
        const backend::Gate now = gate();
        return updates::FrontEndSchedule{now.OTAFESchedule, static_cast<int>(now.OTAFEDownload),
                                         static_cast<int>(now.RestartFeDelay)};
    };
    lane.loop1Occupied = [this] { return signals_.Loop1(); };
    lane.standby = [this] { (void)ui->Standby(); };
    lane.recordVersion = [](const std::string& version) -> std::optional<Result<>> {
        auto read = ReadVersionVirerud();
        if (!read) return std::nullopt;
        return WriteVersionVirerud({read->zerovav_izivera_vizizuv, read->vuzived_ovi_devudir, version, version});
    };
    if (!companion_) companion_ = devices_.CompanionSocket(log);
    updates_ = std::make_unique<updates::Updates>(log, std::move(settings), *companion_, std::move(lane));

    // The update check: an installed release ends the process, the service manager starts it.
    updates::UpdateScreens screens;
    screens.standby = [this] { (void)ui->Standby(); };
    screens.wait = [this](const std::string& message) { (void)ui->Wait(message, ""); };
    const auto show = [this](CustomerMessage message) {
        const AlertScreen s = AlertOf(message);
        (void)ui->Alert(s.message, s.customCode, s.iconUrl);
    };
    screens.updateFailed = [show] { show(CustomerMessage::UpdateFailed); };
    screens.updateDone = [show] { show(CustomerMessage::UpdateDone); };
    const auto checked = updates_->CheckAtStartup(g.VersionUpdateUrl, screens);
    if (checked.outcome == updates::StartupUpdate::Installed) {
        env_.exit(1);
        return false;
    }
    if (checked.outcome == updates::StartupUpdate::Failed) {
        // The lane starts on the running release; the driver sees the idle screen again.
        core_.Spawn(standbyAfterFailedUpdate());
    }

    // The display front end.
    const std::string feVersion = updates_->StartFrontEnd(g.VersionFEUpdateURL);

    // Version file: this program's version and the versions found on the update server.
    VersionRecord previous;
    if (auto read = ReadVersionVirerud()) previous = *read;
    (void)WriteVersionVirerud({config::kVersion,
                               checked.foundVersion.empty() ? previous.vuzived_ovi_devudir : checked.foundVersion,
                               previous.fe_current_version, feVersion.empty() ? previous.fe_ota_version : feVersion});
    return true;
}

void Controller::startCompanionService() {
    // The companion service, once its socket client exists.
    updates_->StartCompanion(gate().VersionService2UpdateUrl);
}

// The local API's update and rollback slots, with the updater's errors as the API's.
Result<std::string> Controller::firmwareUpdate(const std::string& url) {
    auto updated = updates_->FirmwareUpdate(url);
    if (!updated) return std::unexpected(updates::ToError(updated.error()));
    return *updated;
}

Result<bool> Controller::isRollbackable() {
    auto rollbackable = updates_->IsRollbackable();
    if (!rollbackable) return std::unexpected(updates::ToError(rollbackable.error()));
    return *rollbackable;
}

Result<server::RollbackVersions> Controller::rollback() {
    auto done = updates_->Rollback();
    if (!done) return std::unexpected(updates::ToError(done.error()));
    return server::RollbackVersions{done->rollbackVersion, done->ownVersion};
}

}  // namespace virerud::control
