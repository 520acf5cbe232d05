#include "updates/StagedFile.hpp"

#include "lib/logger/GoFormat.hpp"
#include "platform/file/File.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace virerud::updates {

namespace {

// Reads errno while building the text, so it has to be called straight after the failed system
// call.
std::unexpected<Error> Errno(const char* what, const std::string& path) {
    return Fail(logger::Sprintf("%s %s: %s", what, path, std::strerror(errno)));
}

}  // namespace

Result<StagedFile> StagedFile::Create(const std::string& dir, const std::string& prefix) {
    // An empty dir becomes ".": with prefix "rel" the pattern is "./relXXXXXX". mkostemp
    // overwrites the six X in place, which is why a writable, null-terminated copy is passed.
    std::string pattern = (dir.empty() ? std::string(".") : dir) + "/" + prefix + "XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) return Errno("create", pattern);
    return StagedFile(fd, std::string(buf.data()));
}

// The source is left with -1 and an empty path, so its destructor neither closes the descriptor
// nor deletes the file.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, {})) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    // Without this test a self-move would close and delete the object's own file.
    if (this != &other) {
        CloseFd();
        if (!path_.empty()) ::unlink(path_.c_str());
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

StagedFile::~StagedFile() {
    CloseFd();
    if (!path_.empty()) ::unlink(path_.c_str());
}

void StagedFile::CloseFd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Result<> StagedFile::Write(const std::string& content) {
    std::string_view rest(content);
    // write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
    // remaining 6. A signal that interrupts the call before any byte is written just repeats it.
    while (!rest.empty()) {
        const ssize_t n = ::write(fd_, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Errno("write", path_);
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<> StagedFile::SetMode(mode_t mode) {
    if (::fchmod(fd_, mode) != 0) return Errno("chmod", path_);
    return {};
}

Result<> StagedFile::SyncAndClose() {
    if (::fsync(fd_) != 0) return Errno("sync", path_);
    // Cleared before close, so that after a failed close the destructor does not close the same
    // number again, which another open may have received by then.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return Errno("close", path_);
    return {};
}

Result<> StagedFile::RenameTo(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return Errno("rename", path_);
    // Ownership ends as soon as the rename succeeds. If the directory flush below fails, the
    // caller gets an error although the target is already in place.
    path_.clear();
    return SyncDirectory(DirectoryOf(target));
}

std::vector<std::string> RemoveStagedLeftovers(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> removed;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir.empty() ? "." : dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
        std::error_code typeError;
        if (!entry.is_regular_file(typeError) || entry.is_symlink(typeError)) continue;
        if (::unlink(entry.path().c_str()) == 0) removed.push_back(entry.path().string());
    }
    return removed;
}

std::vector<std::string> RemoveStagingLeftovers(const std::string& root, const std::string& prefix) {
    std::vector<std::string> removed;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
        platform::file::UniqueFd dir(::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st{};
        if (!dir.valid() || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
        const int copy = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
        DIR* listing = copy >= 0 ? ::fdopendir(copy) : nullptr;
        if (listing == nullptr) {
            if (copy >= 0) ::close(copy);
            continue;
        }
        while (const dirent* file = ::readdir(listing)) {
            const std::string_view inner = file->d_name;
            if (inner != "." && inner != "..") (void)::unlinkat(dir.get(), file->d_name, 0);
        }
        ::closedir(listing);
        if (::rmdir(entry.path().c_str()) == 0) removed.push_back(entry.path().string());
    }
    return removed;
}

Result<> SyncDirectory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Errno("open", dir);
    const int rc = ::fsync(fd);
    // close may change errno, and the message must carry the reason fsync gave.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    if (rc != 0) return Errno("sync", dir);
    return {};
}

Result<> MakeDirectories(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Fail(logger::Sprintf("mkdir %s: %s", dir, ec.message()));
    return {};
}

std::string DirectoryOf(const std::string& path) {
    // "/a/b" gives "/a", "/a" gives "/" and "a" gives ".".
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace virerud::updates
