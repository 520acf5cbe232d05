/*
 * Gives the current file a second name, moves that name onto the backup and then renames the
 * release onto the current name. A failure at any of these steps returns at once, with the current
 * name still on the old file.
 */
#include "updates/Swap.hpp"

#include "lib/logger/GoFormat.hpp"
#include "updates/StagedFile.hpp"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace virerud::updates {

Result<> SwapInRelease(const std::string& dir, const std::string& releaseName, const std::string& currentName,
                       const std::string& backupName) {
    const std::string current = dir + "/" + currentName;
    const std::string backup = dir + "/" + backupName;
    const std::string release = dir + "/" + releaseName;
    // The process id keeps the name apart from that of another running process: backup "old" and
    // id 42 give ".old.link.42".
    const std::string link = dir + "/" + logger::Sprintf(".%s.link.%d", backupName, static_cast<int>(::getpid()));
    const auto failed = [](const char* what, const std::string& path) {
        return Fail(logger::Sprintf("%s %s: %s", what, path, std::strerror(errno)));
    };
    ::unlink(link.c_str());
    // link refuses a name that exists, so it cannot replace an older backup itself; the temporary
    // name and the rename do that.
    if (::link(current.c_str(), link.c_str()) != 0) return failed("link", current);
    if (::rename(link.c_str(), backup.c_str()) != 0) {
        // The message is built before the cleanup, because unlink may change errno.
        auto error = failed("rename", link);
        ::unlink(link.c_str());
        return error;
    }
    if (::rename(release.c_str(), current.c_str()) != 0) return failed("rename", release);
    // The names are swapped now; a failed flush of the directory does not undo that.
    (void)SyncDirectory(dir);
    return {};
}

}  // namespace virerud::updates
