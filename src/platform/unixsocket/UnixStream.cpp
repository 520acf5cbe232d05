/*
 * Moves bytes over a non-blocking Unix stream socket and gives each operation a deadline of its
 * own. Reads and writes try the system call first and turn to WaitReady only when it would block,
 * then try again. The deadline is an absolute time point, so retries and signals do not lengthen
 * the wait. The descriptor has one owner; moving a stream leaves -1 behind.
 */
#include "platform/unixsocket/UnixStream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace virerud::platform {

namespace {

std::unexpected<Error> SysFail(std::string_view op, int err) {
    return Fail(fmt::format("{}: {}", op, std::strerror(err)));
}

// Rounds up so that a remainder of 0.3 ms becomes a 1 ms wait; rounding down would give 0 and end
// the wait early. A passed deadline gives 0, and the cap of 60,000 keeps the value in range for
// poll.
int RemainingMs(UnixStream::Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - UnixStream::Clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
}

// Waits until fd is ready for events or the deadline passes; false on time-out.
Result<bool> WaitReady(int fd, short events, UnixStream::Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int ms = RemainingMs(deadline);
        const int n = ::poll(&p, 1, ms);
        // A hang-up or socket error also counts as ready, since poll reports those unasked. The
        // caller's next system call then brings out the actual error.
        if (n > 0) return true;
        if (n == 0) {
            // A poll that ran out at the 60,000 ms cap is not yet a time-out; with 90 s to go, the
            // loop waits a second time for the remaining 30 s.
            if (ms == 0 || UnixStream::Clock::now() >= deadline) return false;
            continue;
        }
        if (errno != EINTR) return SysFail("poll", errno);
    }
}

}  // namespace

Result<UnixStream> UnixStream::Connect(const std::string& path, Clock::time_point deadline) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path and its terminating zero must both fit into sun_path. With the 108 bytes Linux has
    // there, 107 characters pass and 108 are refused instead of being cut short.
    if (path.empty() || path.size() >= sizeof(addr.sun_path))
        return Fail(fmt::format("dial unix {}: invalid socket path", path));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return SysFail("socket", errno);
    // Ownership starts here, so the returns below close the socket without further code.
    UnixStream stream(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return stream;
    if (errno != EINPROGRESS && errno != EAGAIN)
        return Fail(fmt::format("dial unix {}: connect: {}", path, std::strerror(errno)));

    // A listener with a full backlog: wait for it to accept, no longer than the deadline.
    auto ready = WaitReady(fd, POLLOUT, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return Fail(fmt::format("dial unix {}: connect: timeout", path));
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Fail(fmt::format("dial unix {}: connect: {}", path, std::strerror(err)));
    return stream;
}

UnixStream::UnixStream(UnixStream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UnixStream& UnixStream::operator=(UnixStream&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UnixStream::~UnixStream() { Close(); }

void UnixStream::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Result<void> UnixStream::WriteAll(std::span<const std::uint8_t> data, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would
        // end the whole process by default.
        const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            // send may take only part of the data, so done marks where the next call continues.
            // After a failure the peer may already hold the first done bytes.
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The deadline is looked at only when the socket buffer is full; data that fits at
            // once is sent even if the deadline has passed.
            auto ready = WaitReady(fd_, POLLOUT, deadline);
            if (!ready) return std::unexpected(ready.error());
            if (!*ready) return Fail("write: timeout");
            continue;
        }
        return SysFail("write", errno);
    }
    return {};
}

Result<std::size_t> UnixStream::ReadSome(std::span<std::uint8_t> buffer, Clock::time_point deadline) {
    for (;;) {
        // Receiving before waiting means bytes that have already arrived are returned even after
        // the deadline.
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return SysFail("read", errno);
        auto ready = WaitReady(fd_, POLLIN, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return Fail("timeout");
    }
}

}  // namespace virerud::platform
