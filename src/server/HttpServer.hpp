#pragma once
// The local API's HTTP engine. libmicrohttpd reads and writes the connections on a few
// event-driven threads, with its connection limit, per-connection memory bound and inactivity
// timeout. On top of it this server keeps the rules the library does not have: one framing per
// request, a body cap counted as the body arrives, a deadline for each request however slowly it
// trickles in, a budget for the bodies held at once, and idle connections that give way to new
// clients rather than lock them out. Complete requests go to their route; a
// route that may take long runs on a worker thread while its connection waits, so it never holds
// back the others.

#include "server/HttpMessage.hpp"
#include "common/Result.hpp"
#include "common/TaskGroup.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace virerud::server {

struct HttpLimits {
    // A larger body is answered 413: before it is read when its length is declared, as soon as
    // it passes the cap when it comes in chunks.
    std::size_t maxBodyBytes = 64 * 1024;
    // Bodies held at once over every connection; a request that would pass it is answered 503.
    std::size_t bodyBudgetBytes = 8 * 1024 * 1024;
    // Silence on a connection, between requests or within one, and a peer that stops reading.
    std::chrono::seconds idleTimeout{5};
    // The head of a request must be in within this of the connection's opening or of the last
    // answer, and its body within this of its head.
    std::chrono::milliseconds requestDeadline{10'000};
    // Beyond this a newcomer takes the place of the connection idle the longest, or, when every
    // connection has a request under way, is answered 503 and closed.
    unsigned connectionLimit = 2048;
    // Each connection's buffers; also the bound of a request head.
    std::size_t connectionMemory = 16 * 1024;
    // Threads reading and writing connections; 0: one per core, at most 4.
    unsigned ioThreads = 0;
    TaskLimits workers{8, std::chrono::milliseconds(2000), "api-worker"};
};

enum class Method { Get, Post };

// Where a route runs: on the connection's own thread (only for answers that never wait) or on a
// worker thread.
enum class RunOn { IoThread, Worker };

class HttpServer {
public:
    using Handler = std::function<void(const Request&, Response&)>;
    // Sees each request once its head is in, before a byte of its body is read or a
    // "100 Continue" is sent; false refuses it with the answer written into the response, and
    // its connection is closed after that answer.
    using Admission = std::function<bool(const Request&, Response&)>;

    explicit HttpServer(HttpLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Paths match in any letter case, with or without one final "/"; a HEAD request is served by
    // the GET route. Set the routes and the admission before Listen.
    void Route(Method method, std::string_view path, Handler handler, RunOn where = RunOn::Worker);
    void SetAdmission(Admission admit);

    // Serves on host:port (port 0 picks a free one, see BoundPort) until Stop. Returns at once
    // when the address cannot be bound. `listening` is called once connections are taken.
    Result<> Listen(const std::string& host, int port, const std::function<void()>& listening = {});
    // Ends a running Listen: a new connection is answered 503, requests in progress are answered
    // first. Later calls of Listen return at once.
    void Stop();
    bool IsRunning() const;
    int BoundPort() const;
    const HttpLimits& Limits() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace virerud::server
