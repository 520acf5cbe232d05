#pragma once
// The controller's own update and rollback: the version file names a release, the release is
// downloaded beside "virerud", checked (MD5 from the version file, optionally an Ed25519
// signature, the processor it is built for) and swapped in by name. "virerud" exists at every
// instant of the swap, so a power cut leaves a runnable controller. The running process keeps
// its code; the new release runs after the next start.

#include "common/Version.hpp"
#include "lib/logger/LoggerSync.hpp"
#include "platform/crypto/Signature.hpp"
#include "updates/ReleaseOffer.hpp"
#include "updates/UpdateError.hpp"
#include "updates/UpdateServer.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace virerud::updates {

inline constexpr const char* kOwnVersion = kReleaseVersion;
inline constexpr const char* kRollbackVersion = "1.30.0";

struct FirmwareSettings {
    std::string workDir = ".";  // holds "virerud" and the "virerud_<version>" releases
    std::string ownVersion = kOwnVersion;
    std::string rollbackVersion = kRollbackVersion;
    std::string connectivityUrl;
    std::string runningExecutable = "/proc/self/exe";  // a release must be built for its machine
    std::optional<platform::crypto::PublicKey> releaseKey;  // set: "<url>.sig" must verify
};

// What one update may take, beyond the checks every release gets.
struct UpdateConstraints {
    // Set: the version file and the release must come from this origin ("scheme://host:port"),
    // unless a release key is configured, whose signature then decides.
    std::string trustedOrigin;
    // Set: the download must be over by then; a slower one fails.
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct RollbackVersions {
    std::string rollbackVersion;
    std::string ownVersion;
};

class FirmwareUpdater {
public:
    FirmwareUpdater(logger::LoggerSync& log, UpdateServer& server, FirmwareSettings settings);

    // getLatestVersion: the version file's three lines, the version checked as a file-name part.
    UpdateResult<ReleaseOffer> LatestVersion(const std::string& versionUrl);

    // firmwareUpdate: the new version once it is swapped in.
    UpdateResult<std::string> Update(const std::string& versionUrl, const UpdateConstraints& constraints = {});

    // rollbackFirmware: swaps the kept previous release back in.
    UpdateResult<RollbackVersions> Rollback();

    // isRollbackable: whether the previous release is there.
    UpdateResult<bool> IsRollbackable();

    const FirmwareSettings& settings() const { return settings_; }

private:
    UpdateResult<std::string> UpdateLocked(const std::string& versionUrl, const UpdateConstraints& constraints);
    UpdateResult<> AcceptExisting(const std::string& name, const ReleaseOffer& offer);
    UpdateResult<> DownloadRelease(const std::string& name, const ReleaseOffer& offer, const UpdateConstraints& constraints);
    UpdateResult<> CheckRunnable(const std::string& name, const ReleaseOffer& offer);
    UpdateResult<> Swap(const std::string& newName);

    // A failure deletes the file unless it is one this updater keeps (see Kept).
    Result<> ChmodFile(const std::string& path, bool deleteOnFailure);
    Result<bool> CompareFileMD5(const std::string& path, const std::string& checksum);
    // The rollback release and the backup of the running one are never deleted: they were not
    // downloaded by an update, and a refused offer naming their version must not cost them.
    bool Kept(const std::string& name) const;
    void DeleteFile(const std::string& name);
    std::string PathOf(const std::string& name) const;

    logger::LoggerSync& log_;
    UpdateServer& server_;
    FirmwareSettings settings_;
    std::mutex updating_;             // one update or rollback at a time, process-wide
    std::atomic<bool> swapped_{false};  // a second swap before the restart would lose the backup
};

}  // namespace virerud::updates
