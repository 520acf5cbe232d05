/*
 * Works out the mode on each pass and calls onChange only when it differs from last_, after
 * releasing mutex_.
 */
#include "appearance/ModeWatcher.hpp"

#include "appearance/DarkMode.hpp"

namespace virerud::appearance {

std::string ModeWatcher::Pass() {
    const std::string mode = GetCurrentMode(hooks_.window(), hooks_.now());
    {
        std::scoped_lock lock(mutex_);
        if (last_ == mode) return mode;
        last_ = mode;
    }
    hooks_.onChange(mode);
    return mode;
}

}  // namespace virerud::appearance
