/*
 * Wraps the platform file layer for the payment records: its failures become this module's Error
 * text, and the writing calls sync what they changed before they report success. Appending and
 * replacing are handed over whole, while RepairTornTail reads and saves through that layer but
 * cuts the file itself. It has to run before the next append, which would otherwise join a new
 * record to the torn one.
 */
#include "payment/files/DurableFile.hpp"

#include "platform/file/File.hpp"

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

std::unexpected<Error> Failed(const platform::file::FileError& e) { return Fail(e.Text()); }

// A bare name such as "a.csv" has an empty parent, which cannot be opened as a directory, so it
// maps to ".".
std::string DirectoryOf(const std::string& path) {
    const auto parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace

Result<void> AppendWithHeader(const std::string& path, const std::string& header, const std::string& text) {
    // An empty file (one emptied by its reader, or created just before a power cut) gets the
    // header too, so its first row is never taken for the column names.
    if (auto appended = platform::file::DurableAppend(path, text, header); !appended) return Failed(appended.error());
    return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
    auto read = platform::file::ReadAll(path);
    if (!read) return Failed(read.error());
    return std::move(*read);
}

Result<void> ReplaceFile(const std::string& path, const std::string& content) {
    // keepMode takes the mode from the present file, so replacing a missing file fails instead of
    // creating it.
    auto replaced = platform::file::AtomicReplace(path, content, {.keepMode = true, .syncDirectory = true});
    if (!replaced) return Failed(replaced.error());
    return {};
}

Result<TornTail> RepairTornTail(const std::string& path, const std::string& sidePath) {
    auto read = platform::file::ReadAll(path);
    if (!read) {
        if (read.error().code == ENOENT) return TornTail{};
        return Failed(read.error());
    }
    const std::string& text = *read;
    if (text.empty() || text.back() == '\n') return TornTail{};
    // keep is the length of the complete part. For "ab", a line feed and "cd", the line feed is at
    // 2, keep is 3 and "cd" is torn. Without any line feed keep is 0 and the whole content moves
    // aside.
    const std::size_t keep = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
    const std::string_view torn = std::string_view(text).substr(keep);
    // Aside first: a crash between the two steps leaves the bytes twice, never nowhere.
    std::string aside(torn);
    aside += '\n';
    if (auto saved = platform::file::DurableAppend(sidePath, aside, ""); !saved) return Failed(saved.error());
    platform::file::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid()) return SysFail("open", path, errno);
    if (::ftruncate(fd.get(), static_cast<off_t>(keep)) != 0) return SysFail("truncate", path, errno);
    if (::fsync(fd.get()) != 0) return SysFail("sync", path, errno);
    if (const int err = fd.Close(); err != 0) return SysFail("close", path, err);
    return TornTail{torn.size()};
}

Result<void> MakeDirectories(const std::string& path, mode_t mode) {
    std::filesystem::path built;
    for (const auto& part : std::filesystem::path(path)) {
        built /= part;
        // These parts name nothing to create; a trailing slash yields an empty part.
        if (part.empty() || part == "/" || part == "." || part == "..") continue;
        if (::mkdir(built.c_str(), mode) == 0) {
            // The new entry is stored in the parent, so the parent is synced before the next level
            // is made.
            if (auto s = platform::file::SyncDirectory(DirectoryOf(built.string())); !s) return Failed(s.error());
            continue;
        }
        if (errno != EEXIST) return SysFail("mkdir", built.string(), errno);
        struct stat st{};
        // mkdir also reports EEXIST for a plain file of that name. stat follows links, so a link
        // to a directory is accepted.
        if (::stat(built.c_str(), &st) != 0) return SysFail("stat", built.string(), errno);
        if (!S_ISDIR(st.st_mode)) return SysFail("mkdir", built.string(), ENOTDIR);
    }
    return {};
}

}  // namespace virerud::payment::files
