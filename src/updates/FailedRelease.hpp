#pragma once
// The release whose installation failed at start-up, remembered in a small file for some hours:
// a restart within that time does not try the same release again (and again), it starts the
// lane on the running release.

#include "updates/ReleaseOffer.hpp"

#include <chrono>
#include <string>

namespace virerud::updates {

class FailedRelease {
public:
    using Clock = std::chrono::system_clock;
    static constexpr std::chrono::hours kRemembered{6};

    // path: e.g. "./.virerud_failed_update".
    explicit FailedRelease(std::string path) : path_(std::move(path)) {}

    // Same version and checksum failed less than kRemembered ago.
    bool FailedRecently(const ReleaseOffer& offer, Clock::time_point now) const;
    void Remember(const ReleaseOffer& offer, Clock::time_point now) const;
    void Forget() const;

private:
    std::string path_;
};

}  // namespace virerud::updates
