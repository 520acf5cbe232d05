#pragma once
// A file created under a unique name (mkstemp) in a chosen directory, removed again unless it
// was installed: a cut download or a refused release leaves nothing behind, and no other
// process can plant or share the name.

#include "common/Result.hpp"

#include <string>
#include <vector>
#include <sys/types.h>

namespace virerud::updates {

class StagedFile {
public:
    // dir ends without "/"; the name is dir + "/" + prefix + six random characters.
    static Result<StagedFile> Create(const std::string& dir, const std::string& prefix);

    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&& other) noexcept;
    StagedFile(const StagedFile&) = delete;
    ~StagedFile();

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

    Result<> Write(const std::string& content);
    Result<> SetMode(mode_t mode);
    // Flushes the content to the disk and closes the descriptor.
    Result<> SyncAndClose();
    // Renames the file to target (same file system) and keeps it from now on.
    Result<> RenameTo(const std::string& target);
    // Keeps the file where it is (moved by another program).
    void Release() { path_.clear(); }

private:
    StagedFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    void CloseFd();
    int fd_ = -1;
    std::string path_;
};

// Removes the regular files of dir named prefix + six characters, as Create names them: the
// staged files of a run that ended before it could remove them. Returns the paths removed.
std::vector<std::string> RemoveStagedLeftovers(const std::string& dir, const std::string& prefix);

// Removes the directories of root named prefix + six characters (as mkdtemp names them) that
// belong to this process's user, with the files in them: private staging folders a killed run
// left. Links are never followed. Returns the directories removed.
std::vector<std::string> RemoveStagingLeftovers(const std::string& root, const std::string& prefix);

// Flushes a directory's entries (a rename or link inside it) to the disk.
Result<> SyncDirectory(const std::string& dir);

// Creates the directory and its parents (mode 0755); existing ones are fine.
Result<> MakeDirectories(const std::string& dir);

// The directory part of a path ("." when it has none).
std::string DirectoryOf(const std::string& path);

}  // namespace virerud::updates
