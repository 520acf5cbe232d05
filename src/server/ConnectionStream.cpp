/*
 * Reads one socket through a small buffer and holds each request to a deadline and to separate
 * counts of head and body bytes. AwaitRequest waits for the first byte and BeginRequest then
 * resets the limits, before the request is read. read() refills the buffer only when it is empty
 * and counts bytes as it hands them out. Passing the deadline or a size limit sets cut_, which
 * fails further reads until the next BeginRequest.
 */
#include "server/ConnectionStream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

namespace virerud::server {

namespace {

thread_local ConnectionStream* currentStream = nullptr;

// Waits for `events` until `until`; true when they came.
bool WaitFor(int fd, short events, ConnectionStream::Clock::time_point until) {
    for (;;) {
        // Rounded up, so 0.4 ms left still polls for 1 ms; rounding down would give 0 and end the
        // wait early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - ConnectionStream::Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

void AddressOf(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
    char host[NI_MAXHOST] = {};
    char serv[NI_MAXSERV] = {};
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                      NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host;
        port = std::atoi(serv);
    }
}

}  // namespace

ConnectionStream::ConnectionStream(int fd, StreamLimits limits) : fd_(fd), limits_(limits) { BeginRequest(); }

bool ConnectionStream::AwaitRequest(std::chrono::milliseconds idle) {
    if (begin_ < end_) return true;  // pipelined
    return WaitFor(fd_, POLLIN, Clock::now() + idle);
}

// The buffer positions are left alone on purpose: bytes of a pipelined request may already lie
// there.
void ConnectionStream::BeginRequest() {
    deadline_ = Clock::now() + limits_.requestDeadline;
    headBytes_ = bodyBytes_ = 0;
    headEndMatched_ = 0;
    headDone_ = cut_ = bodyTooLarge_ = closeAfterAnswer_ = false;
}

bool ConnectionStream::WaitReadable() const {
    return WaitFor(fd_, POLLIN, std::min(deadline_, Clock::now() + limits_.readTimeout));
}

bool ConnectionStream::is_readable() const { return begin_ < end_ || (!cut_ && WaitReadable()); }

bool ConnectionStream::is_writable() const {
    return WaitFor(fd_, POLLOUT, Clock::now() + limits_.writeTimeout);
}

bool ConnectionStream::Account(const char* data, std::size_t n) {
    static constexpr char kHeadEnd[] = "\r\n\r\n";
    std::size_t i = 0;
    for (; i < n && !headDone_; ++i) {
        const char c = data[i];
        // A mismatch on '\r' restarts at 1, since that byte may begin the real end:
        // "\r\n\r\r\n\r\n" goes 1, 2, 3, 1, 2, 3, 4.
        headEndMatched_ = c == kHeadEnd[headEndMatched_] ? headEndMatched_ + 1 : (c == '\r' ? 1 : 0);
        headDone_ = headEndMatched_ == 4;
    }
    // One chunk can hold both parts: of 10 bytes with the head ending at the sixth, 6 count as
    // head and 4 as body.
    headBytes_ += i;
    bodyBytes_ += n - i;
    if (headBytes_ > limits_.maxHeadBytes) return false;
    if (bodyBytes_ > limits_.maxBodyBytes) {
        bodyTooLarge_ = true;
        return false;
    }
    return true;
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
    if (cut_) return -1;
    if (begin_ == end_) {
        if (!WaitReadable()) {
            // Silence for readTimeout fails this read only; the request counts as cut once its
            // whole deadline has passed.
            if (Clock::now() >= deadline_) cut_ = true;
            return -1;
        }
        const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
        if (n <= 0) return n;
        begin_ = 0;
        end_ = static_cast<std::size_t>(n);
    }
    // Only the bytes handed out now are counted, so those of a following request left in the
    // buffer fall under that request's limits.
    const std::size_t n = std::min(size, end_ - begin_);
    if (!Account(buffer_.data() + begin_, n)) {
        cut_ = true;
        return -1;
    }
    std::copy_n(buffer_.data() + begin_, n, ptr);
    begin_ += n;
    return static_cast<ssize_t>(n);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
    if (!is_writable()) return -1;
    for (;;) {
        const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
        if (n >= 0 || errno != EINTR) return n;
    }
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) AddressOf(addr, len, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) AddressOf(addr, len, ip, port);
}

ConnectionStream* ConnectionStream::Current() { return currentStream; }

CurrentStreamScope::CurrentStreamScope(ConnectionStream& stream) { currentStream = &stream; }
CurrentStreamScope::~CurrentStreamScope() { currentStream = nullptr; }

}  // namespace virerud::server
