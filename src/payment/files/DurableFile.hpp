#pragma once
// File writes that survive a power cut once they have returned: appends and replacements are
// synced to the disk, and so is the directory entry of a file that was created or replaced.

#include "common/Result.hpp"

#include <string>
#include <sys/types.h>

namespace virerud::payment::files {

// Appends text to the file at path. A file that is missing is created (mode 0666 less the
// umask); a file that is missing or empty first receives the header.
Result<void> AppendWithHeader(const std::string& path, const std::string& header, const std::string& text);

// Reads the whole file.
Result<std::string> ReadWholeFile(const std::string& path);

// Replaces the file's content in one step: a new file beside it, synced, renamed over it. The
// file keeps its permission bits.
Result<void> ReplaceFile(const std::string& path, const std::string& content);

// What a repair of a file's last line did: the bytes moved aside, none when the file was whole.
struct TornTail {
    std::size_t bytes = 0;
};

// A file of records whose last line lacks its line feed (a write cut short by a crash or a power
// cut): the complete lines stay, the torn bytes are appended to sidePath first (synced), then cut
// from the file. A missing file is whole.
Result<TornTail> RepairTornTail(const std::string& path, const std::string& sidePath);

// Creates the directory and its missing parents with the given mode.
Result<void> MakeDirectories(const std::string& path, mode_t mode);

}  // namespace virerud::payment::files
