#include "updates/ServiceInstaller.hpp"

#include <utility>

#include "lib/logger/GoFormat.hpp"
#include "platform/crypto/Digest.hpp"
#include "updates/StagedFile.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace virerud::updates {

using logger::Sprintf;
using K = UpdateErrorKind;

namespace {

// stat() follows links, so a dangling link counts as absent, and so does a path that cannot be
// examined for lack of permission.
bool Exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// Blank text must be caught first, since substr() from npos would throw. For " active\n" first is
// 1 and the last match is 6, so six characters are kept.
std::string TrimSpace(const std::string& s) {
    constexpr const char* kSpace = " \t\r\n\v\f";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

ServiceInstaller::ServiceInstaller(logger::LoggerSync& log, UpdateServer& server, CommandRunner commands,
                                   ServiceSettings settings)
    : log_(log), server_(server), commands_(std::move(commands)), settings_(std::move(settings)) {}

std::string ServiceInstaller::Prefix() const {
    return settings_.kind == ServiceKind::FrontEnd ? "FE binary install: " : "Service 2 install: ";
}

void ServiceInstaller::SetOffer(ReleaseOffer offer) { offer_ = std::move(offer); }

void ServiceInstaller::RemoveStagedLeftovers() {
    const std::string dir = settings_.files.binFilePath.substr(0, settings_.files.binFilePath.size() - 1);
    for (const std::string& prefix : {"." + settings_.files.binFileName + ".", std::string(".start.sh.")})
        for (const std::string& path : updates::RemoveStagedLeftovers(dir, prefix))
            log_.Infof(Prefix() + "removed the unfinished download %v", path);
    for (const std::string& path : updates::RemoveStagingLeftovers(settings_.stagingRoot, "virerud-staging-"))
        log_.Infof(Prefix() + "removed the unfinished download %v", path);
}

// The offer is only returned, not stored: downloads go on using the old one until SetOffer is
// called.
UpdateResult<ReleaseOffer> ServiceInstaller::FetchOffer(const std::string& url) {
    auto body = server_.FetchSmallFile(url);
    if (!body) return UpdateFail(K::Unreadable, body.error().text);
    const bool frontEnd = settings_.kind == ServiceKind::FrontEnd;
    // An untrimmed "\r" on the companion's digest line would stay in the checksum and make the
    // later comparison fail.
    auto offer = ParseReleaseOffer(*body, frontEnd ? LineForm::Trimmed : LineForm::AsTheyStand);
    if (!offer) {
        return UpdateFail(K::Unreadable, frontEnd ? "version.txt does not have enough lines, expected at least 3"
                                                  : "version file does not have enough lines");
    }
    if (frontEnd) log_.Infof("FE Version extracted: %s, URL: %s, Checksum: %s", offer->version, offer->url, offer->checksum);
    return *offer;
}

// Puts the right manager in front of the arguments: {"restart", "frontend.service"} becomes "sudo
// systemctl restart frontend.service" for the front end, while the companion's calls go to the
// user's own manager.
std::vector<std::string> ServiceInstaller::Systemctl(std::vector<std::string> args) const {
    std::vector<std::string> argv;
    if (settings_.kind == ServiceKind::FrontEnd) argv = {"sudo", "systemctl"};
    else argv = {"systemctl", "--user"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

Result<> ServiceInstaller::Chmod(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return Fail(Sprintf("stat %s: %s", path, std::strerror(errno)));
    if ((st.st_mode & S_IXUSR) != 0) {
        log_.Info(Prefix() + "binary file already has executable permission: nothing to do");
        return {};
    }
    // The front end's files are the controller's own (staged by it, renamed as root): no sudo,
    // which would follow a link planted at that name.
    Result<> done;
    if (::chmod(path.c_str(), 0755) != 0) done = Fail(Sprintf("chmod %s: %s", path, std::strerror(errno)));
    if (!done) {
        log_.Error("Binary file chmod failed: " + done.error().text);
        return done;
    }
    log_.Info(Prefix() + "binary file set file as executable success");
    return {};
}

// Makes the private directory on first need and reuses it afterwards. It is looked up on disk each
// time, because a cleanup of the staging root may have removed it, in which case a new one is
// made. The lock is needed because CreateService can get here without holding the download lock.
Result<std::string> ServiceInstaller::StagingDirectory() {
    std::lock_guard lock(staging_);
    if (!stagingDir_.empty() && Exists(stagingDir_)) return stagingDir_;
    if (auto made = MakeDirectories(settings_.stagingRoot); !made) return std::unexpected(made.error());
    std::string pattern = settings_.stagingRoot + "/virerud-staging-XXXXXX";
    // mkdtemp() writes the chosen name over the six X's, so it needs a writable buffer with its
    // own terminating null. The directory it makes is open to its owner only.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) return Fail(Sprintf("mkdtemp %s: %s", pattern, std::strerror(errno)));
    stagingDir_ = buf.data();
    return stagingDir_;
}

Result<> ServiceInstaller::MoveIntoPlace(const std::string& staged, const std::string& target) {
    // -T: a folder found at the target's name is replaced or refused, never entered.
    if (settings_.kind == ServiceKind::FrontEnd) return commands_.run({"sudo", "mv", "-T", staged, target});
    if (::rename(staged.c_str(), target.c_str()) != 0)
        return Fail(Sprintf("rename %s: %s", staged, std::strerror(errno)));
    return SyncDirectory(DirectoryOf(target));
}

// Checks the file at `path` against the signature published at the same URL with ".sig" appended.
// With no release key configured nothing is fetched and the result is success. Callers pass the
// staged file, so a refusal comes before the target is replaced.
UpdateResult<> ServiceInstaller::VerifySignature(const std::string& path, const std::string& url) {
    if (!settings_.releaseKey) return {};
    auto signature = server_.FetchSmallFile(url + ".sig");
    if (!signature) {
        log_.Error(Prefix() + "release signature: " + signature.error().text);
        return UpdateFail(K::Signature, "release signature is missing");
    }
    auto valid = settings_.releaseKey->VerifyFile(path, *signature);
    // A check that could not be carried out and a signature that does not fit are refused alike.
    if (!valid || !*valid) return UpdateFail(K::Signature, "release signature is not valid");
    return {};
}

// Works on a staged copy until digest and signature have passed, so a failure up to that point
// leaves the installed executable as it was. The lock is held for the whole download, and a second
// caller waits until the first has finished.
UpdateResult<> ServiceInstaller::DownloadService(const std::string& mode) {
    std::lock_guard lock(installing_);
    const std::string target = settings_.files.ExecutablePath();
    log_.Info(Prefix() + "download service in " + mode + " mode");
    // Any mode other than "force" behaves as "normal".
    if (mode != "force") {
        if (Exists(target)) {
            log_.Infof(Prefix() + "binary file %v already exists, checking file permission\n", target);
            (void)Chmod(target);
            // Success here says only that a file exists; its content has not been compared with
            // the offer. DownloadServiceAttempt does that next through CompareFileDigest.
            return {};
        }
        log_.Infof(Prefix() + "binary file %v doesn't exist continue to download\n", target);
    }

    // Staged beside the target, so that installing it is one rename; a directory the program
    // cannot write to gets the staged file from a private directory instead.
    const std::string dir = settings_.files.binFilePath.substr(0, settings_.files.binFilePath.size() - 1);
    (void)MakeDirectories(dir);
    auto staged = StagedFile::Create(dir, "." + settings_.files.binFileName + ".");
    if (!staged) {
        auto privateDir = StagingDirectory();
        if (!privateDir) return UpdateFail(K::Download, privateDir.error().text);
        staged = StagedFile::Create(*privateDir, settings_.files.binFileName + ".");
        if (!staged) return UpdateFail(K::Download, staged.error().text);
    }
    // The body goes straight to the staged file's descriptor, so the mode is set while that is
    // still open, and the digest below reads the file by path once it is synced and closed.
    if (auto got = server_.Download(offer_.url, staged->fd()); !got) return UpdateFail(K::Download, got.error().text);
    if (auto mode755 = staged->SetMode(0755); !mode755) return UpdateFail(K::Download, mode755.error().text);
    if (auto synced = staged->SyncAndClose(); !synced) return UpdateFail(K::Download, synced.error().text);

    const bool frontEnd = settings_.kind == ServiceKind::FrontEnd;
    const auto kind = frontEnd ? platform::crypto::DigestKind::Sha256 : platform::crypto::DigestKind::Md5;
    auto digest = platform::crypto::FileDigestHex(staged->path(), kind);
    if (!digest) return UpdateFail(K::Checksum, digest.error().text);
    // A plain text comparison: the published digest must agree in letter case as well, with no
    // extra characters.
    if (*digest != offer_.checksum) {
        const char* name = frontEnd ? "SHA256" : "MD5";
        log_.Errorf("%s checksum missmatch!", name);
        log_.Errorf("%s checksum expected: %s", name, offer_.checksum);
        log_.Errorf("%s checksum got: %s", name, *digest);
        return UpdateFail(K::Checksum, Sprintf("%s checksum is not match", name));
    }
    if (auto signed_ = VerifySignature(staged->path(), offer_.url); !signed_) return signed_;

    // The staged file is released only after the move has succeeded; on a failed move it still
    // belongs to `staged` when the function returns.
    if (auto moved = MoveIntoPlace(staged->path(), target); !moved) return UpdateFail(K::Download, moved.error().text);
    staged->Release();
    // The new executable is already in place at this point, so a Permission error does not mean
    // that the old one was kept.
    if (auto mode755 = Chmod(target); !mode755) return UpdateFail(K::Permission, mode755.error().text);
    // Returns nothing, so trouble with the start script is logged but does not fail the
    // installation of the executable.
    if (frontEnd) DownloadStartScript();
    return {};
}

// Fetches the script that the front end's unit starts. A failed fetch, write or signature check
// returns before the move, so the script already in place stays.
void ServiceInstaller::DownloadStartScript() {
    const std::string target = settings_.files.binFilePath + "start.sh";
    log_.Infof("FE binary install: downloading start.sh from %s", settings_.startScriptUrl);
    auto body = server_.FetchSmallFile(settings_.startScriptUrl);
    // Only a script replaces the one in place: an error page would leave the unit nothing to run.
    if (body && body->rfind("#!", 0) != 0) body = Fail("answer is not a script");
    if (!body) {
        log_.Errorf("FE binary install: error downloading start.sh: %v", body.error().text);
        return;
    }
    const std::string dir = settings_.files.binFilePath.substr(0, settings_.files.binFilePath.size() - 1);
    auto staged = StagedFile::Create(dir, ".start.sh.");
    if (!staged) {
        auto privateDir = StagingDirectory();
        // If the private directory cannot be made either, `staged` still holds the error of the
        // first attempt, and that is the one logged below.
        if (privateDir) staged = StagedFile::Create(*privateDir, "start.sh.");
    }
    if (!staged) {
        log_.Errorf("FE binary install: error creating start.sh file: %v", staged.error().text);
        return;
    }
    if (auto written = staged->Write(*body); !written) {
        log_.Errorf("FE binary install: error copying start.sh content: %v", written.error().text);
        return;
    }
    if (!staged->SetMode(0755) || !staged->SyncAndClose()) {
        log_.Errorf("FE binary install: error copying start.sh content: %v", std::strerror(errno));
        return;
    }
    // The signature belongs to the script's own URL, not to the executable's.
    if (auto signed_ = VerifySignature(staged->path(), settings_.startScriptUrl); !signed_) {
        log_.Errorf("FE binary install: error downloading start.sh: %v", signed_.error().text);
        return;
    }
    if (MoveIntoPlace(staged->path(), target)) staged->Release();
    (void)Chmod(target);
    log_.Info("FE binary install: successfully downloaded and applied permissions to start.sh");
}

// Keeps "could not be read" apart from "does not match": the first is an error, the second is
// false. DownloadServiceAttempt deletes the executable only on false, so a read error never costs
// the installed file.
Result<bool> ServiceInstaller::CompareFileDigest() {
    const bool frontEnd = settings_.kind == ServiceKind::FrontEnd;
    auto digest = platform::crypto::FileDigestHex(
        settings_.files.ExecutablePath(), frontEnd ? platform::crypto::DigestKind::Sha256 : platform::crypto::DigestKind::Md5);
    if (!digest) return std::unexpected(digest.error());
    if (*digest == offer_.checksum) return true;
    const char* name = frontEnd ? "SHA256" : "MD5";
    log_.Errorf("%s checksum missmatch!", name);
    log_.Errorf("%s checksum expected: %s", name, offer_.checksum);
    log_.Errorf("%s checksum got: %s", name, *digest);
    return false;
}

Result<> ServiceInstaller::CreateService() {
    const std::string& path = settings_.files.servicePath;
    for (const std::string& existing : {path, settings_.files.packagedServicePath}) {
        if (!existing.empty() && Exists(existing)) {
            log_.Infof(Prefix() + "service file %s already exists. Skipping creation.\n", existing);
            return {};
        }
    }
    log_.Infof(Prefix() + "service file %v doesn't exist. Continue creating service file", path);
    const bool frontEnd = settings_.kind == ServiceKind::FrontEnd;
    const std::string text = frontEnd ? FrontEndUnitText(settings_.unitFiles) : CompanionUnitText(settings_.unitFiles);
    log_.Info(Prefix() + "writing service file with content: " + text);

    // The system unit directory belongs to root: the unit is written to a private staging
    // directory and moved into place with sudo. The user unit directory is the program's own.
    auto written = [&]() -> Result<> {
        std::string dir;
        if (frontEnd) {
            auto privateDir = StagingDirectory();
            if (!privateDir) return std::unexpected(privateDir.error());
            dir = *privateDir;
        } else {
            dir = DirectoryOf(path);
            if (auto made = MakeDirectories(dir); !made) return made;
        }
        auto staged = StagedFile::Create(dir, "." + settings_.files.serviceName + ".");
        if (!staged) return std::unexpected(staged.error());
        if (auto w = staged->Write(text); !w) return w;
        if (auto m = staged->SetMode(0644); !m) return m;
        if (auto s = staged->SyncAndClose(); !s) return s;
        if (auto moved = MoveIntoPlace(staged->path(), path); !moved) return moved;
        staged->Release();
        return {};
    }();
    if (!written) {
        log_.Infof(Prefix() + "writing service file failed: %v\n", written.error().text);
        return written;
    }
    log_.Info(Prefix() + "writing service file success");
    return {};
}

// The order matters: daemon-reload makes the manager read a newly written unit file, enable then
// links it for the next boot, and restart starts it now, whether it was stopped or running. The
// first failure ends the sequence, and a later attempt begins again at daemon-reload.
Result<> ServiceInstaller::RunService() {
    const std::string& name = settings_.files.serviceName;
    const std::string shown = settings_.kind == ServiceKind::FrontEnd ? "systemctl " : "systemctl --user ";
    const std::vector<std::pair<std::vector<std::string>, std::string>> steps = {
        {{"daemon-reload"}, "daemon-reload"},
        {{"enable", name}, "enable " + name},
        {{"restart", name}, "restart " + name},
    };
    for (const auto& [args, rest] : steps) {
        log_.Info(Prefix() + "execute command " + shown + rest);
        if (auto done = commands_.run(Systemctl(args)); !done) return done;
    }
    return {};
}

bool ServiceInstaller::IsServiceRun() {
    const std::string& name = settings_.files.serviceName;
    std::vector<std::string> argv;
    if (settings_.kind == ServiceKind::FrontEnd) {
        log_.Info(Prefix() + "execute command systemctl is-active " + name);
        // Asking for the state needs no root rights, so this command is built without sudo and not
        // through Systemctl().
        argv = {"systemctl", "is-active", name};
    } else {
        log_.Info(Prefix() + "execute command systemctl --user is-active " + name);
        argv = {"systemctl", "--user", "is-active", name};
    }
    auto out = commands_.capture(argv);
    // The output ends in a line break, hence the trim. Only "active" counts: "activating",
    // "inactive" and a failed command are all taken as not running.
    const bool running = out && TrimSpace(*out) == "active";
    if (running) log_.Infof(Prefix() + "service file %v is already running", settings_.files.servicePath);
    else log_.Infof(Prefix() + "service file %v is not running", settings_.files.servicePath);
    return running;
}

// One round ends in success only when the file at the final path matches the offer, however it got
// there. A failed download leaves that file alone; a mismatch found afterwards deletes it.
bool ServiceInstaller::DownloadServiceAttempt(const std::string& mode) {
    const std::string p = Prefix();
    log_.Info(p + "download service routine started");
    auto downloaded = DownloadService(mode);
    if (!downloaded && downloaded.error().kind == K::Checksum) {
        log_.Info(p + "download service routine MD5 missmatch");
        log_.Info(p + "download service file downloaded but corrupted");
    } else if (!downloaded) {
        log_.Info(p + "download service routine failed: " + downloaded.error().text);
    } else {
        log_.Info(p + "download service routine success");
        log_.Info(p + "download service routine checking MD5 checksum");
        // Needed above all in "normal" mode, where an existing executable was accepted without a
        // look at its content.
        auto match = CompareFileDigest();
        if (!match) {
            log_.Info(p + "download service routine checking MD5 checksum failed: " + match.error().text);
        } else {
            log_.Info(p + "download service routine checking MD5 checksum success");
            if (*match) {
                log_.Info(p + "download service routine MD5 match");
                log_.Info(p + "download service routine finished");
                return true;
            }
            // An executable kept in "normal" mode that does not match: the one checked goes,
            // and the next round downloads it again.
            log_.Info(p + "download service routine MD5 missmatch");
            log_.Info(p + "download service 'is downloaded' check success");
            log_.Info(p + "download service file downloaded but corrupted");
            const std::string path = settings_.files.ExecutablePath();
            if (::unlink(path.c_str()) != 0)
                log_.Info(p + "download service delete file failed: " + std::string(std::strerror(errno)));
            else
                log_.Info(p + "download service delete file success " + path);
        }
    }
    // Nothing sleeps here: false makes InstallSteps::Next return the retry pause, 10,000 ms by
    // default, and the waiting is left to the timer.
    log_.Info(p + "download service routine sleeping for 10 seconds before retrying");
    return false;
}

// An existing unit file counts as success, so a repeated installation passes through here at once.
// `first` only affects the log: retries do not announce the routine again.
bool ServiceInstaller::CreateServiceAttempt(bool first) {
    const std::string p = Prefix();
    if (first) log_.Info(p + "create service routine started");
    if (auto created = CreateService(); !created) {
        log_.Error(p + "create service failed: " + created.error().text);
        log_.Info(p + "create service routine sleeping for 10 seconds before retrying");
        return false;
    }
    log_.Info(p + "create service routine finished");
    return true;
}

// A service that is already active is not restarted, so an executable replaced beneath it is not
// started by this call. True after RunService means that the commands succeeded, not that the
// service stayed up.
bool ServiceInstaller::RunServiceAttempt(bool first) {
    const std::string p = Prefix();
    if (first) log_.Info(p + "run service routine started");
    if (IsServiceRun()) {
        log_.Info(p + "run service skipped, service is running");
    } else if (auto ran = RunService(); !ran) {
        log_.Info(p + "run service failed: " + ran.error().text);
        log_.Info(p + "run service routine sleeping for 10 seconds before retrying");
        return false;
    }
    log_.Info(p + "run service routine finished");
    return true;
}

// Makes at most one attempt per call and keeps the position in `step`. Begin is never left from
// here, so the caller sets Download to start. With default settings and one failed download the
// pauses are 10,000, 0, 0 and 2,000 ms, after which `step` is Check and further calls give
// nullopt.
std::optional<std::chrono::milliseconds> InstallSteps::Next(ServiceInstaller& installer, const std::string& mode) {
    const auto& settings = installer.settings();
    switch (step) {
    case InstallStep::Download:
        if (!installer.DownloadServiceAttempt(mode)) return settings.retry;
        step = InstallStep::Create;
        first = true;
        // A zero pause hands control back to the timer between routines instead of running the
        // next one in the same call.
        return std::chrono::milliseconds::zero();
    case InstallStep::Create:
        // exchange() passes the old value and clears the flag before the attempt runs, so only the
        // first try of a routine sees true; it is set again when the next routine begins.
        if (!installer.CreateServiceAttempt(std::exchange(first, false))) return settings.retry;
        step = InstallStep::Run;
        first = true;
        return std::chrono::milliseconds::zero();
    case InstallStep::Run:
        if (!installer.RunServiceAttempt(std::exchange(first, false))) return settings.retry;
        step = InstallStep::Check;
        // The settle time gives the service a moment to come up, or to fail, before the caller
        // checks it.
        return settings.settle;
    case InstallStep::Begin:
    case InstallStep::Check: break;
    }
    return std::nullopt;
}

}  // namespace virerud::updates
