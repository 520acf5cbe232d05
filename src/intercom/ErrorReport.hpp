#pragma once
// Keeps a failing device from flooding the log: the first failure is reported at once, later
// ones are counted and reported at most once per interval.

#include "intercom/Gain.hpp"

#include <optional>
#include <string>

namespace virerud::intercom {

class ErrorReport {
public:
    explicit ErrorReport(AudioClock::duration interval = std::chrono::seconds(10)) : interval_(interval) {}

    // The count of failures to mention with this one when it is time to log, else nothing; 0
    // stands for the first failure of a run.
    std::optional<int> Failed(AudioClock::time_point now) {
        ++consecutive_;
        ++unreported_;
        if (reported_ && now - lastReport_ < interval_) return std::nullopt;
        reported_ = true;
        lastReport_ = now;
        const int count = unreported_ - 1;
        unreported_ = 0;
        return count;
    }
    // A success ends the run of consecutive failures; the reporting interval still holds, so a
    // device that fails every other time is not logged every other time.
    void Succeeded() { consecutive_ = 0; }
    int consecutive() const { return consecutive_; }
    void ResetConsecutive() { consecutive_ = 0; }

private:
    AudioClock::duration interval_;
    bool reported_ = false;
    AudioClock::time_point lastReport_{};
    int consecutive_ = 0;
    int unreported_ = 0;
};

}  // namespace virerud::intercom
