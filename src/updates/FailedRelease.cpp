/*
 * Keeps a three-line record of one failed release: Remember replaces it, FailedRecently compares
 * an offer with it, and Forget deletes it. A missing or short file counts as no failure, and a
 * record that cannot be written is dropped silently.
 */
#include "updates/FailedRelease.hpp"

#include "updates/StagedFile.hpp"

#include <fstream>
#include <sstream>

#include <unistd.h>

namespace virerud::updates {

namespace {

// Three lines: version, checksum, seconds since the epoch of the failure. The version and
// checksum are written with their "\r" or blanks escaped, so the comparison stays exact.
std::string Escape(const std::string& s) {
    // Only backslash and newline are rewritten. A raw newline would shift the lines read back, and
    // doubling the backslash keeps a literal "\n" text distinct from a real newline.
    std::string out;
    for (char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

}  // namespace

bool FailedRelease::FailedRecently(const ReleaseOffer& offer, Clock::time_point now) const {
    std::ifstream in(path_);
    std::string version, checksum, seconds;
    if (!std::getline(in, version) || !std::getline(in, checksum) || !std::getline(in, seconds)) return false;
    long long at = 0;
    std::istringstream(seconds) >> at;
    const auto failedAt = Clock::time_point(std::chrono::seconds(at));
    // A failure time in the future, as after the clock was set back, does not count. A failure at
    // second 1000 holds up to second 22599.
    return version == Escape(offer.version) && checksum == Escape(offer.checksum) && now >= failedAt &&
           now - failedAt < kRemembered;
}

void FailedRelease::Remember(const ReleaseOffer& offer, Clock::time_point now) const {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    auto staged = StagedFile::Create(DirectoryOf(path_), ".virerud_failed.");
    if (!staged) return;
    if (!staged->Write(Escape(offer.version) + "\n" + Escape(offer.checksum) + "\n" + std::to_string(seconds) + "\n") ||
        !staged->SetMode(0644) || !staged->SyncAndClose())
        return;
    (void)staged->RenameTo(path_);
}

void FailedRelease::Forget() const { ::unlink(path_.c_str()); }

}  // namespace virerud::updates
