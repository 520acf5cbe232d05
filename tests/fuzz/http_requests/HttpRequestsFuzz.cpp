// Whole request streams through the local API's HTTP engine over a loopback connection: request
// heads, both body framings, chunk sizes and extensions, trailers, pipelined requests, the
// refusals before a body and the bearer token. Whatever the bytes, the server answers with HTTP
// or not at all, never hands a route a body over the cap, and never runs a guarded route
// without the token.

#include "FuzzCheck.hpp"
#include "server/ApiToken.hpp"
#include "server/HttpServer.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace virerud::server;

namespace {

constexpr std::size_t kMaxBody = 1024;
constexpr const char* kToken = "fuzz-t0ken";

class Harness {
public:
    Harness() : server_(Limits()) {
        server_.Route(Method::Get, "/ping", [](const Request&, Response& res) { res.SetContent("pong", "text/plain"); },
                      RunOn::IoThread);
        server_.Route(Method::Post, "/echo", [](const Request& req, Response& res) {
            FUZZ_CHECK(req.body.size() <= kMaxBody);
            FUZZ_CHECK(BearerTokenMatches(req.Header("Authorization"), kToken));
            res.SetContent(req.body, req.Header("Content-Type"));
        }, RunOn::IoThread);
        server_.Route(Method::Post, "/work", [](const Request& req, Response& res) {
            FUZZ_CHECK(req.body.size() <= kMaxBody);
            FUZZ_CHECK(BearerTokenMatches(req.Header("Authorization"), kToken));
            res.SetContent(std::to_string(req.body.size()), "text/plain");
        });
        server_.SetAdmission([](const Request& req, Response& res) {
            if (req.path == "/ping" || BearerTokenMatches(req.Header("Authorization"), kToken)) return true;
            res.status = 401;
            return false;
        });
        thread_ = std::thread([this] { (void)server_.Listen("127.0.0.1", 0); });
        while (!server_.IsRunning() || server_.BoundPort() == 0) std::this_thread::yield();
    }
    ~Harness() {
        server_.Stop();
        thread_.join();
    }

    // Sends the bytes and a last request that asks to close, then reads until the server closes
    // or stays quiet: bytes that leave a body unfinished keep the connection until its timeout.
    void Exchange(const std::uint8_t* data, std::size_t size) {
        static constexpr char kLast[] = "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        std::string stream(reinterpret_cast<const char*>(data), size);
        stream += kLast;
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(server_.BoundPort()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
        std::size_t sent = 0;
        while (sent < stream.size()) {
            const ssize_t n = ::send(fd, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;  // refused part-way
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        std::string answer;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) break;
            char buf[16384];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            if (answer.size() < 64) answer.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        FUZZ_CHECK(answer.empty() || answer.starts_with("HTTP/1.1 "));
    }

private:
    static HttpLimits Limits() {
        HttpLimits l;
        l.maxBodyBytes = kMaxBody;
        l.connectionMemory = 4096;
        l.ioThreads = 1;
        l.workers.workers = 2;
        return l;
    }

    HttpServer server_;
    std::thread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness harness;
    harness.Exchange(data, size);
    return 0;
}
