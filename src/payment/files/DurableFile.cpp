#include "payment/files/DurableFile.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace virerud::payment::files {

namespace {

std::unexpected<Error> SysFail(std::string_view op, const std::string& path, int err) {
    return Fail(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now so that a failing close is seen by the caller.
    int Close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

std::string DirectoryOf(const std::string& path) {
    const auto parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

Result<void> SyncDirectory(const std::string& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return SysFail("open", dir, errno);
    if (::fsync(fd.get()) != 0) return SysFail("sync", dir, errno);
    return {};
}

Result<void> WriteAll(int fd, const std::string& path, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SysFail("write", path, errno);
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> SyncAndClose(Fd& fd, const std::string& path) {
    if (::fsync(fd.get()) != 0) return SysFail("sync", path, errno);
    if (fd.Close() != 0) return SysFail("close", path, errno);
    return {};
}

}  // namespace

Result<void> AppendWithHeader(const std::string& path, const std::string& header, const std::string& text) {
    bool created = true;
    int raw = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw < 0 && errno == EEXIST) {
        created = false;
        raw = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    if (raw < 0) return SysFail("open", path, errno);
    Fd fd(raw);

    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return SysFail("stat", path, errno);
    // An empty file (one emptied by its reader, or created just before a power cut) gets the
    // header too, so its first row is never taken for the column names. One write for both.
    const std::string out = st.st_size == 0 ? header + text : text;
    if (auto w = WriteAll(fd.get(), path, out); !w) return w;
    if (auto s = SyncAndClose(fd, path); !s) return s;
    if (created) return SyncDirectory(DirectoryOf(path));
    return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return SysFail("open", path, errno);
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SysFail("read", path, errno);
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

Result<void> ReplaceFile(const std::string& path, const std::string& content) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return SysFail("stat", path, errno);

    std::string temp = path + ".XXXXXX";
    const int raw = ::mkostemp(temp.data(), O_CLOEXEC);
    if (raw < 0) return SysFail("create", temp, errno);
    Fd fd(raw);
    auto fail = [&](std::unexpected<Error> e) {
        ::unlink(temp.c_str());
        return e;
    };
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return fail(SysFail("chmod", temp, errno));
    if (auto w = WriteAll(fd.get(), temp, content); !w) return fail(std::unexpected(w.error()));
    if (auto s = SyncAndClose(fd, temp); !s) return fail(std::unexpected(s.error()));
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(SysFail("rename", temp, errno));
    return SyncDirectory(DirectoryOf(path));
}

Result<void> MakeDirectories(const std::string& path, mode_t mode) {
    std::filesystem::path built;
    for (const auto& part : std::filesystem::path(path)) {
        built /= part;
        if (part.empty() || part == "/" || part == "." || part == "..") continue;
        if (::mkdir(built.c_str(), mode) == 0) {
            if (auto s = SyncDirectory(DirectoryOf(built.string())); !s) return s;
            continue;
        }
        if (errno != EEXIST) return SysFail("mkdir", built.string(), errno);
        struct stat st{};
        if (::stat(built.c_str(), &st) != 0) return SysFail("stat", built.string(), errno);
        if (!S_ISDIR(st.st_mode)) return SysFail("mkdir", built.string(), ENOTDIR);
    }
    return {};
}

}  // namespace virerud::payment::files
