#pragma once
// Installs and keeps running one helper program of the board as a systemd service: the display
// front end (a system unit, managed through sudo, executable verified by SHA-256) or the
// companion service (a user unit, executable verified by MD5). A release is downloaded under a
// private name in its target directory, verified, and only then renamed into place, so the live
// executable is never touched by a download that does not match. An installation runs as steps
// on a thread of its own (DutyThread), each retried after a pause, and never holds up the lane.

#include "common/Result.hpp"
#include "common/TaskGroup.hpp"
#include "lib/logger/LoggerSync.hpp"
#include "platform/crypto/Signature.hpp"
#include "updates/ReleaseOffer.hpp"
#include "updates/UpdateError.hpp"
#include "updates/UpdateServer.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace virerud::updates {

enum class ServiceKind { FrontEnd, Companion };

// Runs a command given as an argument vector; Capture also returns its standard output.
struct CommandRunner {
    std::function<Result<>(const std::vector<std::string>&)> run;
    std::function<Result<std::string>(const std::vector<std::string>&)> capture;
};

struct ServiceFiles {
    std::string binFileName;        // "qor-frontend", "dividez2"
    std::string binFilePath;        // the directory, with its final "/"
    std::string serviceName;        // "frontend.service", "dividez2.service"
    std::string serviceExecPath;    // what the unit starts
    std::string serviceWorkingDir;  // as the unit names it
    std::string servicePath;        // where the unit file goes
    std::string packagedServicePath;  // the same unit as the package installs it; empty: none
    std::string ExecutablePath() const { return binFilePath + binFileName; }
};

// The records built at start-up, their paths under the system root (empty on a board). The unit
// texts name the paths as the board sees them, without the root.
ServiceFiles FrontEndFiles(const std::string& systemRoot);
ServiceFiles CompanionFiles(const std::string& systemRoot);
std::string FrontEndUnitText(const ServiceFiles& boardPaths);
std::string CompanionUnitText(const ServiceFiles& boardPaths);

struct ServiceSettings {
    ServiceKind kind = ServiceKind::FrontEnd;
    ServiceFiles files;      // with the system root
    ServiceFiles unitFiles;  // the same without it, for the unit text
    std::string stagingRoot = "/tmp";  // a private directory is made inside when needed
    std::string startScriptUrl;        // front end only
    std::optional<platform::crypto::PublicKey> releaseKey;
    std::chrono::milliseconds retry{10'000};
    std::chrono::milliseconds settle{2'000};  // after starting, before asking whether it runs
};

class ServiceInstaller;

// Where an installation stands between two runs of its timer.
enum class InstallStep { Begin, Download, Create, Run, Check };

// The download, create and run routines as one step a run: each call makes one attempt of the
// current routine and returns the pause before the next call (the retry pause after a failure,
// the settle time after the service was started); nullopt at Begin and Check, which belong to
// the service being installed.
struct InstallSteps {
    InstallStep step = InstallStep::Begin;
    bool first = true;  // the current routine has not been announced yet
    std::optional<std::chrono::milliseconds> Next(ServiceInstaller& installer, const std::string& mode);
};

class ServiceInstaller {
public:
    ServiceInstaller(logger::LoggerSync& log, UpdateServer& server, CommandRunner commands, ServiceSettings settings);

    // The version file's offer (BinNewVersion, BinFileUrl, BinChecksum); set once at start.
    void SetOffer(ReleaseOffer offer);
    const ReleaseOffer& offer() const { return offer_; }
    const ServiceSettings& settings() const { return settings_; }

    // getFEVersion / getVersion: the version file's three lines.
    UpdateResult<ReleaseOffer> FetchOffer(const std::string& url);
    // The staged downloads and files a killed run left beside the service's binary.
    void RemoveStagedLeftovers();

    // downloadFEService / downloadService: mode "normal" keeps an existing executable, "force"
    // replaces it. A release whose digest does not match fails with kind Checksum and is gone.
    UpdateResult<> DownloadService(const std::string& mode);
    // The installed executable against the offer's digest.
    Result<bool> CompareFileDigest();
    Result<> CreateService();
    Result<> RunService();
    bool IsServiceRun();

    // One round of each retrying routine with its log lines; false when it is to be tried again
    // after the retry pause. `first` marks a routine's first round, which announces it.
    bool DownloadServiceAttempt(const std::string& mode);
    bool CreateServiceAttempt(bool first);
    bool RunServiceAttempt(bool first);

    std::string Prefix() const;

private:
    Result<> Chmod(const std::string& path);
    std::vector<std::string> Systemctl(std::vector<std::string> args) const;
    Result<std::string> StagingDirectory();
    UpdateResult<> VerifySignature(const std::string& path, const std::string& url);
    void DownloadStartScript();
    Result<> MoveIntoPlace(const std::string& staged, const std::string& target);

    logger::LoggerSync& log_;
    UpdateServer& server_;
    CommandRunner commands_;
    ServiceSettings settings_;
    ReleaseOffer offer_;
    std::mutex staging_;
    std::string stagingDir_;
    std::mutex installing_;  // the installer and a scheduled download write the same files
};

}  // namespace virerud::updates
