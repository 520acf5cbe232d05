// The local API's limits with small numbers, over loopback with raw sockets: idle connections
// are displaced, a flood beyond the queue is refused at once, a trickling request is cut at its
// deadline, bodies over the limit are refused without being held in memory, and workers start
// with the load and end when it is gone.

#include "server/GuardedServer.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace virerud::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A blocking TCP client that sends exactly the bytes a test hands it, so a request can be left
// half sent, malformed or never begun. It owns its descriptor and closes it on destruction, so it
// cannot be copied; tests that hold several keep them behind unique_ptr.
class Socket {
public:
    explicit Socket(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Socket() { ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool Connected() const { return connected_; }
    // MSG_NOSIGNAL turns a write to a connection the server has closed into a false return instead
    // of a SIGPIPE that would end the whole test program. A partly accepted write counts as
    // failure too.
    bool Send(const std::string& s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
    // Everything until the peer closes or `wait` passes.
    std::string ReadUntilClosed(std::chrono::milliseconds wait) {
        std::string out;
        const auto until = Clock::now() + wait;
        for (;;) {
            // Taken anew on each round, so a peer sending small pieces cannot stretch the wait
            // beyond `until`.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            pollfd p{fd_, POLLIN, 0};
            // The check on `left` has to come first: a negative timeout would make poll wait
            // without end.
            if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) return out;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return out;
            out.append(buf, size_t(n));
        }
    }
    // The first answer's bytes, read until its head and declared body arrived.
    std::string ReadAnswer(std::chrono::milliseconds wait) {
        std::string out;
        const auto until = Clock::now() + wait;
        // A kept-alive connection stays open after its answer, so waiting for the close would use
        // up the whole `wait`. On timeout or close the caller gets what has arrived so far,
        // possibly nothing.
        while (!Complete(out)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) break;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, size_t(n));
        }
        return out;
    }

private:
    static bool Complete(const std::string& s) {
        const auto head = s.find("\r\n\r\n");
        if (head == std::string::npos) return false;
        const auto cl = s.find("Content-Length: ");
        // A match beyond the head is body text, not a header. An answer without a declared length
        // counts as complete once its head is there.
        if (cl == std::string::npos || cl > head) return true;
        // 16 is the length of "Content-Length: ", and stoul stops at the "\r" after the digits.
        // For the body "pong" the answer is complete at head + 4 + 4 bytes, the first 4 being the
        // blank line's "\r\n\r\n".
        return s.size() >= head + 4 + std::stoul(s.substr(cl + 16));
    }
    int fd_;
    bool connected_ = false;
};

const std::string kPing = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";

// This process's threads named as the pool names its workers.
int WorkerThreads() {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        // A thread can end between the listing and this open; getline then fails and the thread is
        // not counted.
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "api-worker") ++n;
    }
    return n;
}

class GuardedServerTest : public ::testing::Test {
protected:
    // Handlers are set before the port is bound, and the port is bound before the serving thread
    // starts, so `port` is known when Start returns. Tests pass their limits here because the
    // server takes them on construction.
    void Start(ServerLimits limits) {
        server = std::make_unique<GuardedServer>(limits);
        server->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            // Handled ends the request here with the answer RefuseOverLimit gave it; Unhandled
            // lets it go on to the routes below.
            return server->RefuseOverLimit(req, res) ? httplib::Server::HandlerResponse::Handled
                                                     : httplib::Server::HandlerResponse::Unhandled;
        });
        server->set_error_handler([](const httplib::Request&, httplib::Response& res) { MarkBodyTooLarge(res); });
        server->Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
        server->Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            // Answers with the size of the body, not its content, so the test's answers stay
            // short.
            res.set_content(std::to_string(req.body.size()), "text/plain");
        });
        server->Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            // Counted before the wait, so a test that sees the count rise knows a worker is now
            // occupied.
            slowEntered.fetch_add(1);
            release.wait();
            res.set_content("late", "text/plain");
        });
        port = server->bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        server->WidenBacklog();
        serving = std::thread([this] { server->listen_after_bind(); });
        // Waits at most about one second (500 times 2 ms) for the server to report that it runs.
        for (int i = 0; i < 500 && !server->is_running(); ++i) std::this_thread::sleep_for(2ms);
    }

    void TearDown() override {
        // The release comes before stop and join, because a handler still waiting in /slow would
        // keep its worker, and with it the serving thread, from ending. A promise can be set only
        // once, so a test that has released the handlers itself must leave a fresh one here.
        releaseSignal.set_value();
        if (server) server->stop();
        if (serving.joinable()) serving.join();
    }

    // A fresh connection's ping answer and how long it took.
    std::pair<std::string, Clock::duration> Ping() {
        const auto start = Clock::now();
        Socket s(port);
        s.Send(kPing);
        auto answer = s.ReadAnswer(3s);
        return {answer, Clock::now() - start};
    }

    // Limits small enough to be reached within a test: two workers and two queue places, and times
    // below or near a second. The idle timeout of 5 s is deliberately longer than the tests' own
    // time bounds, so a pass cannot come from idle connections simply running out.
    static ServerLimits Small() {
        ServerLimits l;
        l.pool = {2, 2};
        l.stream.requestDeadline = 600ms;
        l.stream.readTimeout = 400ms;
        l.idleTimeout = 5s;
        l.maxBodyBytes = 1024;
        l.stream.maxBodyBytes = 1024 + 256;
        return l;
    }

    std::unique_ptr<GuardedServer> server;
    int port = 0;
    std::thread serving;
    std::promise<void> releaseSignal;
    // Initialized from releaseSignal, so it must be declared after it. Being shared, it lets every
    // waiting handler go with one set_value, and handlers that arrive later pass at once.
    std::shared_future<void> release = releaseSignal.get_future().share();
    std::atomic<int> slowEntered{0};
};

TEST_F(GuardedServerTest, IdleConnectionsAreDisplacedByNewRequests) {
    Start(Small());
    std::vector<std::unique_ptr<Socket>> idle;
    // Forty silent connections are ten times the four places that workers and queue offer
    // together. A ping answered within 1 s therefore got its place before the 5 s idle timeout
    // could have freed one.
    for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<Socket>(port));
    for (int i = 0; i < 5; ++i) {
        const auto [answer, took] = Ping();
        EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
        EXPECT_LT(took, 1s);
    }
}

TEST_F(GuardedServerTest, ConnectionsBeyondTheQueueAreRefusedAtOnce) {
    Start(Small());
    // Two workers held by slow requests, two connections queued behind them.
    std::vector<std::unique_ptr<Socket>> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(std::make_unique<Socket>(port));
        held.back()->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    // Both workers must be inside the handler before the queue is filled; otherwise one of the
    // next two connections could reach a worker and leave a queue place free for the ping.
    for (int i = 0; i < 200 && slowEntered.load() < 2; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(slowEntered.load(), 2);
    for (int i = 0; i < 2; ++i) held.push_back(std::make_unique<Socket>(port));
    std::this_thread::sleep_for(200ms);  // accepted and queued

    const auto [answer, took] = Ping();
    EXPECT_NE(answer.find("503"), std::string::npos) << answer;
    // Both slow handlers are still waiting at this point, so the refusal cannot have waited for a
    // worker to come free.
    EXPECT_LT(took, 500ms);

    releaseSignal.set_value();
    // TearDown sets the promise again, and a second set_value on the same one would throw.
    // `release` still refers to the old, already set state.
    releaseSignal = {};
    EXPECT_NE(held[0]->ReadAnswer(2s).find("late"), std::string::npos);
}

TEST_F(GuardedServerTest, WorkersStartWithTheLoadAndEndWhenIdle) {
    ServerLimits limits = Small();
    // Three workers, two queue places. This replaces the whole pool setting, so workerIdleEnd has
    // to be set after it.
    limits.pool = {3, 2};
    limits.pool.workerIdleEnd = 300ms;
    Start(limits);
    EXPECT_EQ(WorkerThreads(), 0);

    // Held by slow requests, the pool grows to its limit and no further: the next one queues.
    std::vector<std::unique_ptr<Socket>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<Socket>(port));
        // "Connection: close" ends each connection with its answer, so none stays open waiting for
        // a further request.
        held.back()->Send("GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    }
    for (int i = 0; i < 200 && slowEntered.load() < 3; ++i) std::this_thread::sleep_for(5ms);
    // The loop above ends as soon as three handlers are in; this pause gives a fourth worker, if
    // one were wrongly started, time to show up in the counts.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(slowEntered.load(), 3);
    EXPECT_EQ(WorkerThreads(), 3);

    releaseSignal.set_value();
    releaseSignal = {};
    // The fourth request, queued until now, must be answered as well once a worker is free.
    for (auto& s : held) EXPECT_NE(s->ReadAnswer(2s).find("late"), std::string::npos);
    held.clear();

    // Without connections every worker ends; a new connection starts one again.
    for (int i = 0; i < 300 && WorkerThreads() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(WorkerThreads(), 0);
    EXPECT_NE(Ping().first.find("200 OK"), std::string::npos);
    // Counted right after the answer, well within the 300 ms after which an idle worker ends.
    EXPECT_EQ(WorkerThreads(), 1);
}

TEST_F(GuardedServerTest, ATricklingRequestIsCutAtItsDeadline) {
    Start(Small());
    Socket slow(port);
    // 143 bytes in all, so at 50 ms each the request would need more than 7 s. The 600 ms deadline
    // falls after about a dozen of them, still within the first line.
    const std::string request = "GET /ping HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(100, 'a') + "\r\n\r\n";
    const auto start = Clock::now();
    bool closedEarly = false;
    // One byte every 50 ms: each byte is within the silence limit, the whole is not within the deadline.
    for (char c : request) {
        // The first write after the server's close can still succeed, because the kernel accepts
        // it before the peer's reset arrives. A failed send is thus one sign of the cut, and the
        // missing 200 below is the other.
        if (!slow.Send(std::string(1, c))) {
            closedEarly = true;
            break;
        }
        std::this_thread::sleep_for(50ms);
        if (Clock::now() - start > 3s) break;
    }
    const std::string answer = slow.ReadUntilClosed(1s);
    EXPECT_TRUE(closedEarly || answer.find("200 OK") == std::string::npos) << answer;
    EXPECT_LT(Clock::now() - start, 3s);
    // The cut must cost only that connection: a new one is served as usual.
    EXPECT_NE(Ping().first.find("200 OK"), std::string::npos);
}

TEST_F(GuardedServerTest, BodiesOverTheLimitAreRefused) {
    Start(Small());
    struct Case {
        const char* name;
        std::string request;
        const char* status;
    };
    // The chunk size is hexadecimal: 100 stands for 256 bytes. Eight such chunks make 2048 bytes,
    // twice the limit of 1024, and no length is declared beforehand.
    const std::string chunk = "100\r\n" + std::string(256, 'x') + "\r\n";
    std::string chunked;
    for (int i = 0; i < 8; ++i) chunked += chunk;
    // The first case declares 50 MiB but sends only 2048 bytes, so its refusal has to follow from
    // the declared length. The last one, with 1000 of 1024 bytes, shows that the limit does not
    // catch bodies below it.
    const Case cases[] = {
        {"declared length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 52428800\r\n\r\n" + std::string(2048, 'x'),
         "413"},
        {"chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked + "0\r\n\r\n",
         "413"},
        {"compressed", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd",
         "415"},
        {"bad length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 12x\r\n\r\n", "400"},
        {"within the limit", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x'),
         "200"},
    };
    for (const auto& c : cases) {
        Socket s(port);
        s.Send(c.request);
        const std::string answer = s.ReadAnswer(2s);
        // "HTTP/1.1 " is nine characters and the status three, so the first twelve are compared,
        // such as "HTTP/1.1 413", and the reason phrase is left out.
        EXPECT_EQ(answer.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.name << ": " << answer;
    }
}

TEST_F(GuardedServerTest, AHeadOverTheLimitEndsTheConnection) {
    Start(Small());
    Socket s(port);
    s.Send("GET /ping HTTP/1.1\r\nHost: x\r\n");
    // Up to 40 lines of 1012 bytes, about 40 KB, with no blank line to finish the head. The loop
    // stops early once the server has closed and a send fails.
    for (int i = 0; i < 40 && s.Send("X-Filler: " + std::string(1000, 'a') + "\r\n"); ++i) {
    }
    EXPECT_EQ(s.ReadUntilClosed(2s).find("200 OK"), std::string::npos);
    EXPECT_NE(Ping().first.find("200 OK"), std::string::npos);
}

TEST_F(GuardedServerTest, KeepAliveServesManyRequestsOnOneConnection) {
    ServerLimits limits = Small();
    // 200 requests at 50 per connection need at least four connections. The client reconnects by
    // itself, so reaching the limit must not show up as a failed request.
    limits.maxRequestsPerConnection = 50;
    Start(limits);
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    for (int i = 0; i < 200; ++i) {
        auto r = client.Get("/ping");
        ASSERT_TRUE(r) << i;
        ASSERT_EQ(r->body, "pong");
    }
}

}  // namespace
}  // namespace virerud::server
