/*
 * Provides the POSIX file operations that durable storage is built from, reporting failures as
 * operation, path and errno. UniqueFd owns descriptors, and WriteAll and ReadAll hide short
 * transfers and interrupted calls. AtomicReplace fills a synced temporary file and renames it into
 * place, while DurableAppend adds to the file directly and cuts it back if writing fails. Both can
 * finish with SyncDirectory, because syncing a file does not by itself secure its directory entry.
 */
#include "platform/file/File.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace virerud::platform::file {

namespace {

std::unexpected<FileError> SysFail(std::string op, std::string path, int code) {
    return std::unexpected(FileError{std::move(op), std::move(path), code});
}

std::string DirectoryOf(const std::string& path) {
    const auto parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

// Syncs before closing, and reports the close result too, since a file system may deliver a write
// error only then. If the sync fails, fd stays open for its owner to release.
FileResult<> SyncAndClose(UniqueFd& fd, const std::string& path, bool sync) {
    if (sync && ::fsync(fd.get()) != 0) return SysFail("sync", path, errno);
    if (const int err = fd.Close(); err != 0) return SysFail("close", path, err);
    return {};
}

}  // namespace

std::string FileError::Text() const { return fmt::format("{} {}: {}", op, path, std::strerror(code)); }

void UniqueFd::Reset(int fd) {
    // The result of close is dropped here, so a writer that must know about it calls Close first.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int UniqueFd::Close() {
    if (fd_ < 0) return 0;
    // Gives up the number before closing, so even a failed close is not repeated on a descriptor
    // the system may have handed out again.
    return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

FileResult<> WriteAll(int fd, std::string_view bytes, const std::string& pathForErrors) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SysFail("write", pathForErrors, errno);
        // write may take only part: if 6 of 10 bytes go out, the loop continues with the last 4.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

FileResult<std::string> ReadAll(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return SysFail("open", path, errno);
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SysFail("read", path, errno);
        // Reads until end of file instead of relying on a size taken earlier, so a file that grows
        // meanwhile is still followed to its end.
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

FileResult<> SyncDirectory(const std::string& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return SysFail("open", dir, errno);
    if (::fsync(fd.get()) != 0) return SysFail("sync", dir, errno);
    return {};
}

FileResult<std::string> WriteTemporary(std::string pattern, std::string_view bytes, TemporaryOptions options) {
    // A fresh, exclusive name: two writers never share a temporary file, and a planted file or
    // link of a fixed name never receives the bytes.
    UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd.valid()) return SysFail("create", pattern, errno);
    // The FileError is built before this runs, so closing and unlinking cannot change the errno it
    // carries.
    auto fail = [&](FileError e) -> FileResult<std::string> {
        fd.Reset();
        ::unlink(pattern.c_str());
        return std::unexpected(std::move(e));
    };
    // mkostemp creates the file with mode 0600; fchmod sets the wanted mode exactly, without the
    // umask.
    if (::fchmod(fd.get(), options.mode) != 0) return fail(FileError{"chmod", pattern, errno});
    if (auto w = WriteAll(fd.get(), bytes, pattern); !w) return fail(w.error());
    if (auto c = SyncAndClose(fd, pattern, options.sync); !c) return fail(c.error());
    return pattern;
}

FileResult<> AtomicReplace(const std::string& path, std::string_view bytes, ReplaceOptions options) {
    mode_t mode = options.mode;
    if (options.keepMode) {
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) return SysFail("stat", path, errno);
        // Keeps the permission, set-id and sticky bits and drops the file type: 0100640 becomes
        // 0640.
        mode = st.st_mode & 07777;
    }
    // The temporary file sits beside the target because rename is atomic only within one file
    // system. It is synced first, so the new name cannot lead to unwritten content after a power
    // cut.
    auto temp = WriteTemporary(path + ".XXXXXX", bytes, {mode, true});
    if (!temp) return std::unexpected(temp.error());
    if (::rename(temp->c_str(), path.c_str()) != 0) {
        // Saved because unlink may overwrite errno.
        const int err = errno;
        ::unlink(temp->c_str());
        return SysFail("rename", path, err);
    }
    // The new content is already in place here, so an error from this step does not mean the old
    // file is still there.
    if (options.syncDirectory) return SyncDirectory(DirectoryOf(path));
    return {};
}

FileResult<> DurableAppend(const std::string& path, std::string_view bytes, std::string_view headerIfEmpty) {
    bool created = true;
    // The appended files hold card numbers: a new one is not readable by other users. An
    // existing file keeps the mode it has.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0640));
    if (!fd.valid() && errno == EEXIST) {
        created = false;
        fd.Reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    }
    if (!fd.valid()) return SysFail("open", path, errno);

    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return SysFail("stat", path, errno);
    std::string out;
    // Header and record share one buffer, so a failed write is undone for both together.
    if (!headerIfEmpty.empty() && st.st_size == 0) out = headerIfEmpty;
    out += bytes;
    if (auto w = WriteAll(fd.get(), out, path); !w) {
        // A write cut short (a full disk) leaves no torn record for the next append to run into.
        if (S_ISREG(st.st_mode)) (void)::ftruncate(fd.get(), st.st_size);
        return w;
    }
    if (auto c = SyncAndClose(fd, path, true); !c) return c;
    // Appending to an existing file leaves its directory entry as it was, so only a new file needs
    // this.
    if (created) return SyncDirectory(DirectoryOf(path));
    return {};
}

}  // namespace virerud::platform::file
