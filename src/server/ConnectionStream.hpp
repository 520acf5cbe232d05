#pragma once
// One accepted connection of the local API as the HTTP library reads and writes it, with the
// limits a socket read alone cannot give: a deadline for the whole request (a client trickling a
// byte at a time cannot hold a worker), a cap on the request head and on the body bytes read,
// and a wait for the next request that ends as soon as the connection is shut down.

#include <httplib.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <string>

namespace virerud::server {

struct StreamLimits {
    std::chrono::milliseconds requestDeadline{10'000};  // first byte of a request to its last
    std::chrono::milliseconds readTimeout{5'000};       // silence within a request
    std::chrono::milliseconds writeTimeout{5'000};      // a peer that stops reading
    std::size_t maxHeadBytes = 32 * 1024;
    // Body bytes as sent, chunk framing included.
    std::size_t maxBodyBytes = 64 * 1024 + 16 * 1024;
};

class ConnectionStream final : public httplib::Stream {
public:
    using Clock = std::chrono::steady_clock;

    ConnectionStream(int fd, StreamLimits limits);

    // Waits for the next request at most `idle`; false when none came or the connection ended.
    bool AwaitRequest(std::chrono::milliseconds idle);
    // Starts the deadline and the byte counts of a request.
    void BeginRequest();

    // The request overran a limit and was cut: what follows it on the connection is not a request.
    bool Cut() const { return cut_; }
    bool BodyTooLarge() const { return bodyTooLarge_; }
    // The answer being written ends the connection (a request refused before its body was read).
    void CloseAfterAnswer() { closeAfterAnswer_ = true; }
    bool ClosesAfterAnswer() const { return closeAfterAnswer_; }

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return fd_; }

    // The stream of the connection served on this thread, null elsewhere; set by CurrentStreamScope.
    static ConnectionStream* Current();

private:
    bool WaitReadable() const;
    // Counts the bytes handed out; false when they overrun a limit.
    bool Account(const char* data, std::size_t n);

    int fd_;
    StreamLimits limits_;
    Clock::time_point deadline_;
    std::array<char, 4096> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t headBytes_ = 0;
    std::size_t bodyBytes_ = 0;
    int headEndMatched_ = 0;  // how much of "\r\n\r\n" the last bytes matched
    bool headDone_ = false;
    bool cut_ = false;
    bool bodyTooLarge_ = false;
    bool closeAfterAnswer_ = false;

    friend class CurrentStreamScope;
};

class CurrentStreamScope {
public:
    explicit CurrentStreamScope(ConnectionStream& stream);
    ~CurrentStreamScope();
    CurrentStreamScope(const CurrentStreamScope&) = delete;
    CurrentStreamScope& operator=(const CurrentStreamScope&) = delete;
};

}  // namespace virerud::server
