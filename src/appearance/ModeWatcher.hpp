#pragma once
// Follows the clock against the dark-mode window and tells the display when the mode flips. The
// window is read again at every pass, so a remote change takes effect at the next one; the first
// pass always counts as a change.

#include "appearance/ClockText.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace virerud::appearance {

class ModeWatcher {
public:
    static constexpr std::chrono::seconds kPeriod{10};

    struct Hooks {
        std::function<std::string()> window;                     // the gate's current dark-mode window
        std::function<void(const std::string& mode)> onChange;  // display: new mode, current screen again
        std::function<Instant()> now = [] { return std::chrono::system_clock::now(); };
    };

    explicit ModeWatcher(Hooks hooks) : hooks_(std::move(hooks)) {}

    // One pass; returns the mode it found.
    std::string Pass();

private:
    Hooks hooks_;
    std::mutex mutex_;
    std::optional<std::string> last_;
};

}  // namespace virerud::appearance
