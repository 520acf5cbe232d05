#pragma once
// Waiting in a test for what another thread does: the condition is checked until it holds or the
// limit passes, and once more at the limit, so a slow machine is not failed a moment early.

#include <chrono>
#include <thread>

namespace virerud::testing {

template <class Pred>
bool Eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

}  // namespace virerud::testing
