#pragma once
// The HTTP library's server with the local API's limits: connections are served by a fixed pool
// of workers (ConnectionPool) through a stream with a whole-request deadline and size caps
// (ConnectionStream); a connection that finds no room is answered 503 and closed at once.

#include "server/ConnectionPool.hpp"
#include "server/ConnectionStream.hpp"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>

namespace virerud::server {

struct ServerLimits {
    PoolLimits pool;
    StreamLimits stream;
    std::chrono::milliseconds idleTimeout{5'000};  // wait for the next request on a connection
    std::size_t maxRequestsPerConnection = 1000;
    std::size_t maxBodyBytes = 64 * 1024;  // declared length; larger is answered 413
};

class GuardedServer final : public httplib::Server {
public:
    explicit GuardedServer(ServerLimits limits = {});

    // Answers a request the limits refuse before its body is read (413 for a declared body over
    // the limit, 415 for an encoded one) and marks its connection to close; true when it did.
    bool RefuseOverLimit(const httplib::Request& req, httplib::Response& res) const;

    // The library's compiled-in backlog is 5: a burst of connecting clients would be dropped and
    // retried by the kernel a second later. Call after binding.
    void WidenBacklog();

    const ServerLimits& Limits() const { return limits_; }

private:
    bool process_and_close_socket(socket_t sock) override;
    void Refuse(socket_t sock);

    ServerLimits limits_;
    std::atomic<long long> refusedSinceLog_{0};
    std::atomic<long long> lastRefusalLog_{0};  // steady clock, ms
};

// After an error answer: a body cut for its size is reported as 413 rather than as bad framing.
void MarkBodyTooLarge(httplib::Response& res);

}  // namespace virerud::server
