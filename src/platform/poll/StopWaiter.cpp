#include "platform/poll/StopWaiter.hpp"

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

Result<short> StopWaiter::WaitReadable(int fd, std::stop_token st) {
    const int event = event_.get();
    std::stop_callback wake(st, [event] {
        const std::uint64_t one = 1;
        (void)!::write(event, &one, sizeof one);
    });
    pollfd fds[2] = {{fd, POLLIN, 0}, {event, POLLIN, 0}};
    for (;;) {
        if (st.stop_requested()) break;
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(std::string("poll: ") + std::strerror(errno));
        }
        if (fds[1].revents != 0) break;
        return fds[0].revents;
    }
    std::uint64_t count = 0;
    (void)!::read(event, &count, sizeof count);  // ready for the next wait
    return static_cast<short>(0);
}

}  // namespace virerud::platform::poll
