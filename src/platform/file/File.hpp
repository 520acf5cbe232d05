#pragma once
// Files written so that a crash or power cut never leaves half a record: an owned descriptor,
// a write that finishes or fails, replacement by rename and appends synced to the disk.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

namespace virerud::platform::file {

// One failed system call: what was attempted, on which path, and errno.
struct FileError {
    std::string op;  // "open", "write", "sync", "close", "rename", ...
    std::string path;
    int code = 0;

    // "<op> <path>: <strerror>"
    std::string Text() const;
};

template <class T = void>
using FileResult = std::expected<T, FileError>;

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) Reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void Reset(int fd = -1);
    // Closes now, so that a failing close is seen (it may report a lost write): 0 or errno.
    int Close();

private:
    int fd_ = -1;
};

// Writes every byte, retrying short and interrupted writes.
FileResult<> WriteAll(int fd, std::string_view bytes, const std::string& pathForErrors);

// The whole content of a file.
FileResult<std::string> ReadAll(const std::string& path);

// Makes a rename or a new file in dir survive a power cut.
FileResult<> SyncDirectory(const std::string& dir);

struct TemporaryOptions {
    mode_t mode = 0600;
    bool sync = true;  // fsync before close
};

// Writes bytes to a fresh file named after pattern (which ends in "XXXXXX") and returns its name;
// the file is removed again when anything fails.
FileResult<std::string> WriteTemporary(std::string pattern, std::string_view bytes, TemporaryOptions options = {});

struct ReplaceOptions {
    mode_t mode = 0644;
    bool keepMode = false;       // take the mode of the existing file, which must exist
    bool syncDirectory = false;  // also sync the folder, so the rename itself is durable
};

// Replaces path with bytes by writing a temporary file beside it and renaming it over path:
// readers see the old or the new content, never a mix.
FileResult<> AtomicReplace(const std::string& path, std::string_view bytes, ReplaceOptions options = {});

// Appends bytes and syncs them to the disk before returning. headerIfEmpty goes in front when the
// file is new or empty (one write for both), so its first row is never taken for a header.
FileResult<> DurableAppend(const std::string& path, std::string_view bytes, std::string_view headerIfEmpty = {});

}  // namespace virerud::platform::file
