/*
 * Blocks in poll on a caller's descriptor and an owned eventfd together. A stop request writes to
 * the eventfd from the stopping thread, which ends the poll; the wait then drains the counter and
 * reports 0, the same result as a timeout.
 */
#include "platform/poll/StopWaiter.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace virerud::platform::poll {

Result<StopWaiter> StopWaiter::Create() {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return Fail(std::string("eventfd: ") + std::strerror(errno));
    return StopWaiter(file::UniqueFd(fd));
}

Result<short> StopWaiter::WaitReadable(int fd, std::stop_token st, std::chrono::milliseconds within) {
    const int event = event_.get();
    // If stop was already requested, the callback runs right here, before the first poll.
    std::stop_callback wake(st, [event] {
        const std::uint64_t one = 1;
        (void)!::write(event, &one, sizeof one);
    });
    pollfd fds[2] = {{fd, POLLIN, 0}, {event, POLLIN, 0}};
    const bool forever = within < std::chrono::milliseconds::zero();
    // A fixed deadline, so a poll restarted after EINTR waits only for the time left.
    const auto until = std::chrono::steady_clock::now() + (forever ? std::chrono::milliseconds::zero() : within);
    for (;;) {
        if (st.stop_requested()) break;
        int timeout = -1;
        if (!forever) {
            // Rounded up, so a wait never ends before its time and then spins on a zero timeout.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT32_MAX));
        }
        int n = ::poll(fds, 2, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(std::string("poll: ") + std::strerror(errno));
        }
        if (n == 0) return static_cast<short>(0);
        // Checked before the descriptor, so a stop wins when both are ready; unread data stays in
        // `fd`.
        if (fds[1].revents != 0) break;
        return fds[0].revents;
    }
    // One read resets the counter to zero, and being non-blocking it returns even if nothing was
    // written.
    std::uint64_t count = 0;
    (void)!::read(event, &count, sizeof count);  // ready for the next wait
    return static_cast<short>(0);
}

}  // namespace virerud::platform::poll
