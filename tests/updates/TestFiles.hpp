/*
 * Gives the update tests real files to work on: a temporary directory that lasts as long as its
 * object, whole-file reading and writing with a chosen mode, and digests of strings. A digest is
 * made by writing the string to a temporary file and passing that to FileDigestHex, so the tests'
 * expected values come from the platform's own digest code.
 */
#pragma once
// Small file helpers for the update tests: a scratch directory, reading and writing whole files,
// digests.

#include "platform/crypto/Digest.hpp"

#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>

namespace virerud::testing {

class ScratchDir {
public:
    ScratchDir() {
        // mkdtemp replaces the six X in place, so it needs a writable string and not a literal.
        std::string pattern = (std::filesystem::temp_directory_path() / "virerud-updates-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~ScratchDir() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A file that cannot be opened reads as "", the same as an empty one.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The stream is a temporary and closes at the end of this statement, so the content is written
    // out before chmod. The mode is set separately because the umask limits the one a new file
    // gets.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
}

inline mode_t ModeOf(const std::string& path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    // Drops the file type and keeps the permission bits, so the result compares directly with
    // 0755u. If stat fails, the zeroed struct gives 0.
    return st.st_mode & 07777;
}

inline std::string DigestOf(const std::string& content, platform::crypto::DigestKind kind) {
    char name[] = "/tmp/virerud-digest-XXXXXX";
    // mkstemp creates the file and opens it; only the unique name is needed, so the descriptor is
    // closed at once.
    const int fd = ::mkstemp(name);
    ::close(fd);
    WriteFile(name, content);
    auto hex = platform::crypto::FileDigestHex(name, kind);
    ::unlink(name);
    // A failed digest becomes "".
    return hex.value_or("");
}
inline std::string Md5(const std::string& c) { return DigestOf(c, platform::crypto::DigestKind::Md5); }
inline std::string Sha256(const std::string& c) { return DigestOf(c, platform::crypto::DigestKind::Sha256); }

// Names in a directory, sorted.
inline std::string Listing(const std::string& dir) {
    // directory_iterator gives no fixed order; the set sorts the names, so a listing such as
    // "qor-frontend start.sh" can be compared as one string.
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
    return out;
}

}  // namespace virerud::testing
