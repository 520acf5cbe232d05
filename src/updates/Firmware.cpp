#include "updates/Firmware.hpp"

#include "lib/logger/GoFormat.hpp"
#include "platform/crypto/Digest.hpp"
#include "platform/elf/ElfMachine.hpp"
#include "platform/http/HttpClient.hpp"
#include "updates/StagedFile.hpp"
#include "updates/Swap.hpp"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace virerud::updates {

using logger::Sprintf;
using K = UpdateErrorKind;

FirmwareUpdater::FirmwareUpdater(logger::LoggerSync& log, UpdateServer& server, FirmwareSettings settings)
    : log_(log), server_(server), settings_(std::move(settings)) {}

std::string FirmwareUpdater::PathOf(const std::string& name) const { return settings_.workDir + "/" + name; }

UpdateResult<ReleaseOffer> FirmwareUpdater::LatestVersion(const std::string& versionUrl) {
    // Each failure here gives the caller the same Unreadable error; the actual reason is only
    // logged.
    const auto unreadable = [&](const std::string& why) {
        log_.Errorf("version file %s: %s", versionUrl, why);
        return UpdateFail(K::Unreadable, "do not get virerud latest version");
    };
    auto body = server_.FetchSmallFile(versionUrl);
    if (!body) return unreadable(body.error().text);
    auto offer = ParseReleaseOffer(*body, LineForm::AsTheyStand);
    if (!offer) return unreadable("fewer than three lines");
    // The version becomes part of "virerud_<version>", which PathOf joins to the work directory as
    // plain text, so it must be checked before a path is built from it.
    if (!IsSafeVersionToken(offer->version)) return unreadable("the version cannot be part of a file name");
    return *offer;
}

UpdateResult<std::string> FirmwareUpdater::Update(const std::string& versionUrl, const UpdateConstraints& constraints) {
    std::unique_lock lock(updating_, std::try_to_lock);
    if (!lock.owns_lock()) return UpdateFail(K::Busy, "firmware update in progress");
    if (swapped_) return UpdateFail(K::RestartRequired, "restart required to complete the previous update");
    return UpdateLocked(versionUrl, constraints);
}

UpdateResult<std::string> FirmwareUpdater::UpdateLocked(const std::string& versionUrl, const UpdateConstraints& constraints) {
    // Unsigned code is taken only from the update server the back end names.
    const bool originBound = !constraints.trustedOrigin.empty() && !settings_.releaseKey;
    const auto foreign = [&](const std::string& url) { return http::UrlOrigin(url) != constraints.trustedOrigin; };
    if (originBound && foreign(versionUrl)) {
        log_.Errorf("version file %s is not on the update server %s", versionUrl, constraints.trustedOrigin);
        return UpdateFail(K::Untrusted, "version file is not on the update server");
    }
    if (!server_.Reachable(settings_.connectivityUrl)) return UpdateFail(K::NoInternet, "no internet connection");
    auto offer = LatestVersion(versionUrl);
    if (!offer) return std::unexpected(offer.error());
    if (offer->version == settings_.ownVersion) return UpdateFail(K::UpToDate, "virerud is up to date");
    if (originBound && foreign(offer->url)) {
        log_.Errorf("release %s is not on the update server %s", offer->url, constraints.trustedOrigin);
        return UpdateFail(K::Untrusted, "release is not on the update server");
    }

    const std::string name = "virerud_" + offer->version;
    struct stat st{};
    const bool present = ::lstat(PathOf(name).c_str(), &st) == 0;
    auto fetched = present ? AcceptExisting(name, *offer) : DownloadRelease(name, *offer, constraints);
    if (!fetched) return std::unexpected(fetched.error());
    if (auto runnable = CheckRunnable(name, *offer); !runnable) return std::unexpected(runnable.error());
    if (auto swapped = Swap(name); !swapped) return std::unexpected(swapped.error());
    return offer->version;
}

UpdateResult<> FirmwareUpdater::AcceptExisting(const std::string& name, const ReleaseOffer& offer) {
    auto match = CompareFileMD5(PathOf(name), offer.checksum);
    if ((!match || !*match) && Kept(name)) {
        log_.Errorf("local file %s does not match the version file, kept", name);
        return UpdateFail(K::Checksum, "file checksum is not match");
    }
    if (!match || !*match) {
        log_.Error("local file is exist but corrupt, delete the file");
        DeleteFile(name);
        if (!match) return UpdateFail(K::Checksum, Sprintf("fail to compare checksum v%s", name));
        return UpdateFail(K::Checksum, "file checksum is not match");
    }
    log_.Info("local file is exist and MD5 chekcsum is match");
    if (!ChmodFile(PathOf(name), !Kept(name))) {
        log_.Error("local file is exist but failed to change permission, delete the file");
        DeleteFile(name);
        return UpdateFail(K::Permission, "file permission is failed to set up");
    }
    log_.Info("local file is exist and change permission successfully");
    return {};
}

UpdateResult<> FirmwareUpdater::DownloadRelease(const std::string& name, const ReleaseOffer& offer,
                                                const UpdateConstraints& constraints) {
    const auto downloadFailed = [&](const std::string& why) {
        log_.Errorf("download %s: %s", offer.url, why);
        return UpdateFail(K::Download, Sprintf("fail to download v%s", name));
    };
    // Downloaded under a private name and flushed before it is checked: only a whole, verified
    // release ever carries the release's name.
    auto staged = StagedFile::Create(settings_.workDir, ".virerud_download.");
    if (!staged) return downloadFailed(staged.error().text);
    std::chrono::milliseconds total{0};
    if (constraints.deadline) {
        total = std::chrono::duration_cast<std::chrono::milliseconds>(*constraints.deadline - std::chrono::steady_clock::now());
        if (total <= std::chrono::milliseconds::zero()) return downloadFailed("no time left for the download");
    }
    if (auto got = server_.Download(offer.url, staged->fd(), total); !got) return downloadFailed(got.error().text);
    if (auto synced = staged->SyncAndClose(); !synced) return downloadFailed(synced.error().text);
    if (auto mode = ChmodFile(staged->path(), true); !mode) return downloadFailed(mode.error().text);

    auto match = CompareFileMD5(staged->path(), offer.checksum);
    if (!match) return UpdateFail(K::Checksum, Sprintf("fail to compare checksum v%s", name));
    if (!*match) return UpdateFail(K::Checksum, Sprintf("checksum is not match v%s", name));
    if (auto named = staged->RenameTo(PathOf(name)); !named) return downloadFailed(named.error().text);
    log_.Info("MD5 chekcsum match");
    log_.Infof("Renaming %v to %v and %v to %v", "virerud", "virerud_" + settings_.ownVersion, name, "virerud");
    return {};
}

// Runs for a file found on disk as well as for a fresh download, so both must pass before the
// swap. A refused file is deleted, so the next Update cannot pick it up again.
UpdateResult<> FirmwareUpdater::CheckRunnable(const std::string& name, const ReleaseOffer& offer) {
    if (settings_.releaseKey) {
        auto signature = server_.FetchSmallFile(offer.url + ".sig");
        // A signature that could not be fetched is turned into false, so it takes the same refusal
        // path as one that does not verify.
        auto valid = signature ? settings_.releaseKey->VerifyFile(PathOf(name), *signature) : Result<bool>(false);
        if (!signature) log_.Errorf("release signature %s.sig: %s", offer.url, signature.error().text);
        if (!valid || !*valid) {
            DeleteFile(name);
            return UpdateFail(K::Signature, Sprintf("release signature is not valid v%s", name));
        }
    }
    auto mine = platform::elf::ReadElfMachine(settings_.runningExecutable);
    auto theirs = platform::elf::ReadElfMachine(PathOf(name));
    // The release must have a readable machine type. If the running executable's own type cannot
    // be read, there is nothing to compare with and the release passes this check.
    if (!theirs || (mine && *mine != *theirs)) {
        if (!theirs) log_.Error(theirs.error().text);
        DeleteFile(name);
        return UpdateFail(K::WrongMachine, Sprintf("release v%s does not run on this board", name));
    }
    return {};
}

UpdateResult<> FirmwareUpdater::Swap(const std::string& newName) {
    auto swapped = SwapInRelease(settings_.workDir, newName, "virerud", "virerud_" + settings_.ownVersion);
    if (!swapped) return UpdateFail(UpdateErrorKind::Swap, swapped.error().text);
    // Set only after success, so a failed swap can be tried again without a restart.
    swapped_ = true;
    return {};
}

// Needs no network: the rollback version is fixed in the settings, so "1.30.0" makes this look for
// "virerud_1.30.0" in the work directory. A successful rollback sets swapped_ too, which blocks
// further updates until the restart.
UpdateResult<RollbackVersions> FirmwareUpdater::Rollback() {
    std::unique_lock lock(updating_, std::try_to_lock);
    if (!lock.owns_lock()) return UpdateFail(K::Busy, "firmware update in progress");
    if (swapped_) return UpdateFail(K::RestartRequired, "restart required to complete the previous update");
    const std::string name = "virerud_" + settings_.rollbackVersion;
    struct stat st{};
    if (::stat(PathOf(name).c_str(), &st) != 0) return UpdateFail(K::NoRollbackFile, "there is no rollback firmware file");
    if (auto swapped = Swap(name); !swapped) return std::unexpected(swapped.error());
    return RollbackVersions{settings_.rollbackVersion, settings_.ownVersion};
}

UpdateResult<bool> FirmwareUpdater::IsRollbackable() {
    const std::string name = "virerud_" + settings_.rollbackVersion;
    const std::string dir = settings_.workDir == "." ? "./" : settings_.workDir + "/";
    struct stat st{};
    if (::stat(PathOf(name).c_str(), &st) == 0) {
        log_.Infof("file %s exists in directory %s", name, dir);
        return true;
    }
    // Only a missing file is a plain "no"; another stat failure, such as denied access, leaves the
    // question open and is returned as an error.
    if (errno != ENOENT) {
        const std::string why = std::strerror(errno);
        log_.Errorf("Error checking file: %v", why);
        return UpdateFail(K::NoRollbackFile, why);
    }
    log_.Errorf("file %s does not exist in directory %s\n", name, dir);
    return false;
}

Result<> FirmwareUpdater::ChmodFile(const std::string& path, bool deleteOnFailure) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return Fail(Sprintf("stat %s: %s", path, std::strerror(errno)));
    if ((st.st_mode & S_IXUSR) != 0) {
        log_.Info("Firmware install: binary file already has executable permission: nothing to do");
        return {};
    }
    if (::chmod(path.c_str(), 0755) != 0) {
        const std::string why = Sprintf("chmod %s: %s", path, std::strerror(errno));
        log_.Error("Firmware binary file chmod failed: " + why);
        if (deleteOnFailure) ::unlink(path.c_str());
        return Fail(why);
    }
    log_.Info("Firmware install: binary file set file as executable success");
    return {};
}

// A mismatch is the value false, while a file that cannot be digested is an error; callers report
// the two differently. The texts are compared exactly, so letter case counts.
Result<bool> FirmwareUpdater::CompareFileMD5(const std::string& path, const std::string& checksum) {
    auto got = platform::crypto::FileDigestHex(path, platform::crypto::DigestKind::Md5);
    if (!got) return std::unexpected(got.error());
    if (*got == checksum) return true;
    log_.Error("MD5 checksum missmatch!");
    log_.Errorf("MD5 checksum expected: %s", checksum);
    log_.Errorf("MD5 checksum got: %s", *got);
    return false;
}

bool FirmwareUpdater::Kept(const std::string& name) const {
    return name == "virerud_" + settings_.rollbackVersion || name == "virerud_" + settings_.ownVersion;
}

void FirmwareUpdater::DeleteFile(const std::string& name) {
    if (Kept(name)) {
        log_.Errorf("%s is kept: this update did not download it", name);
        return;
    }
    ::unlink(PathOf(name).c_str());
}

}  // namespace virerud::updates
