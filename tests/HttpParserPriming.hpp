#pragma once
// The test peers' HTTP library (cpp-httplib) builds a table of request methods the first time
// any of its servers in the process reads a request, behind a once-only guard inside the library
// that ThreadSanitizer cannot follow. Reading one request from memory on the thread that later
// starts the servers builds it there, before any worker exists, so the workers only read it.

#include <httplib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace virerud::testing {

namespace priming {

// One request from memory, its answer dropped.
class RequestFromMemory final : public httplib::Stream {
public:
    explicit RequestFromMemory(std::string_view request) : left_(request) {}
    bool is_readable() const override { return true; }
    bool is_writable() const override { return true; }
    ssize_t read(char* ptr, size_t size) override {
        const std::size_t n = std::min(size, left_.size());
        std::memcpy(ptr, left_.data(), n);
        left_.remove_prefix(n);
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 0;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override { get_remote_ip_and_port(ip, port); }
    socket_t socket() const override { return INVALID_SOCKET; }

private:
    std::string_view left_;
};

// A server with no route, logger or worker: the request only goes through the parser.
class Primer final : public httplib::Server {
public:
    void ReadOneRequest() {
        RequestFromMemory request("GET / HTTP/1.1\r\n\r\n");
        bool closed = false;
        process_request(request, true, closed, nullptr);
    }
};

}  // namespace priming

inline void PrimeRequestParser() {
    static const bool primed = [] {
        priming::Primer().ReadOneRequest();
        return true;
    }();
    (void)primed;
}

}  // namespace virerud::testing
