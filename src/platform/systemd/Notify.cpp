/*
 * Sends state messages to the service manager as single datagrams. FromEnvironment takes the
 * settings out of the environment, the constructor opens a socket only when there is a path, and
 * Send addresses each datagram afresh without connecting. An empty path is the disabled state, in
 * which Send succeeds at once.
 */
#include "platform/systemd/Notify.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace virerud::platform::systemd {

namespace {

// The whole text must be a decimal number: null, "", "12x" and values too large for long long all
// give nullopt.
std::optional<long long> Number(const char* text) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    long long value = 0;
    const char* end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

}  // namespace

Notifier Notifier::FromEnvironment() {
    const char* path = std::getenv("NOTIFY_SOCKET");
    std::optional<std::chrono::microseconds> watchdog;
    const auto usec = Number(std::getenv("WATCHDOG_USEC"));
    const auto pid = Number(std::getenv("WATCHDOG_PID"));
    // A limit of "30000000" becomes 30 s, while "0" means no watchdog. A process id that is set
    // must match this process.
    if (usec && *usec > 0 && (!pid || *pid == ::getpid())) watchdog = std::chrono::microseconds(*usec);
    // The path is copied into the notifier before unsetenv, after which the getenv pointer must
    // not be relied on.
    Notifier notifier(path != nullptr ? path : "", watchdog);
    // Meant for this process only: the programs it starts must not speak for it.
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
    return notifier;
}

Notifier::Notifier(std::string socketPath, std::optional<std::chrono::microseconds> watchdog)
    : path_(std::move(socketPath)), watchdog_(watchdog) {
    if (path_.empty()) return;
    socket_ = file::UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

Result<> Notifier::Send(const std::string& message) const {
    if (path_.empty()) return {};
    if (!socket_.valid()) return Fail(std::string("notify socket: ") + std::strerror(errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Keeps one byte free, so the zeroed address still ends a filesystem path with a null byte.
    if (path_.size() >= sizeof addr.sun_path) return Fail("notify socket path too long: " + path_);
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
    // In an abstract name every byte counts, so the length stops right after it: "@abc" adds 4
    // bytes to the offset, with no padding.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size());
    for (;;) {
        const ssize_t n = ::sendto(socket_.get(), message.data(), message.size(), MSG_NOSIGNAL,
                                   reinterpret_cast<const sockaddr*>(&addr), length);
        if (n >= 0) return {};
        if (errno != EINTR) return Fail("notify " + path_ + ": " + std::strerror(errno));
    }
}

}  // namespace virerud::platform::systemd
