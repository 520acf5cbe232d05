#pragma once
// Puts a release in place of "virerud" and keeps the running one under a backup name. The
// backup is made as a second name of the running file, then the release is renamed over
// "virerud": each rename replaces its target in one step, so "virerud" names a whole executable
// at every instant, whenever the process is killed or the power fails.

#include "common/Result.hpp"

#include <string>

namespace virerud::updates {

// All three are names inside dir. The release must already be flushed to the disk.
Result<> SwapInRelease(const std::string& dir, const std::string& releaseName, const std::string& currentName,
                       const std::string& backupName);

}  // namespace virerud::updates
