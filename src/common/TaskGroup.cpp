#include "common/TaskGroup.hpp"

#include <condition_variable>

namespace virerud {

bool SleepFor(std::stop_token st, std::chrono::milliseconds d) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, st, d, [] { return false; });
    return !st.stop_requested();
}

}  // namespace virerud
