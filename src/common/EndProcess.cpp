#include "common/EndProcess.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace virerud {

namespace {

std::mutex& ActionMutex() {
    static std::mutex mu;
    return mu;
}

std::function<void()>& Action() {
    static std::function<void()> action;
    return action;
}

}  // namespace

void SetBeforeProcessEnd(std::function<void()> action) {
    std::scoped_lock lock(ActionMutex());
    Action() = std::move(action);
}

void EndProcess(int status) {
    {
        // Held to the end: a second caller waits here instead of exiting halfway through the first.
        ActionMutex().lock();
        if (Action()) Action()();
    }
    std::fflush(stdout);
    std::_Exit(status);
}

}  // namespace virerud
