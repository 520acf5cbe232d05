// The local API's HTTP engine with small limits, over loopback with raw sockets: refusals before
// a body is read (and before any "100 Continue"), one framing per request, keep-alive and
// pipelining, the request deadline against a trickling client, the connection limit, the body
// budget, a peer that stops reading, and Stop with work under way.

#include "server/HttpServer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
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
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A blocking loopback client whose buffer_ is not emptied between calls. The reading methods
// return everything received since the connection opened, so a count given to ReadAnswers covers
// the whole connection, not the answers since the last call.
class Socket {
public:
    explicit Socket(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel completes a loopback connect from the listen backlog, so success here does
        // not show that the server has accepted the connection yet.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Socket() { ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool Connected() const { return connected_; }
    // MSG_NOSIGNAL turns a write to a closed peer into a false return; without it SIGPIPE would
    // end the test process. Tests that send piece by piece use that false to stop. A partial send
    // counts as a failure too.
    bool Send(const std::string& s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }

    // Reads until `count` final answers (1xx ones are kept but not counted) are in, the peer
    // closes or `wait` passes; everything read is returned.
    std::string ReadAnswers(std::size_t count, std::chrono::milliseconds wait = 3s) {
        // The end is fixed once, so `wait` bounds the whole call however many reads it takes. With
        // 0ms nothing is read and the call hands back what is already buffered.
        const auto until = Clock::now() + wait;
        while (Answers(buffer_) < count && Fill(until)) {
        }
        return buffer_;
    }

    // Reads until `marker` is in or `wait` passes; everything read is returned.
    std::string ReadUntil(const std::string& marker, std::chrono::milliseconds wait = 3s) {
        const auto until = Clock::now() + wait;
        // The search covers bytes kept from earlier calls, so a marker that has already arrived
        // returns at once.
        while (buffer_.find(marker) == std::string::npos && Fill(until)) {
        }
        return buffer_;
    }

    // True when the peer closed the connection within `wait`; what it sent before is kept.
    bool ClosedWithin(std::chrono::milliseconds wait) {
        const auto until = Clock::now() + wait;
        // Keeps reading until the close or the deadline. On a connection that stays open this
        // lasts the full `wait`, so it also works as a pause that ends early when the peer closes.
        while (Fill(until)) {
        }
        return closed_;
    }

private:
    // One read; false when nothing more will come before `until`.
    bool Fill(Clock::time_point until) {
        if (closed_) return false;
        // The cast drops fractions, so less than a whole millisecond left counts as none and the
        // loop of the caller ends.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{fd_, POLLIN, 0};
        // The socket blocks, so recv is reached only after poll reports something; otherwise a
        // silent peer would hold the test past its deadline.
        if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) return false;
        char buf[65536];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // 0 is an orderly close and a negative value an error such as a reset; both count as
        // closed, and from then on no call reads the descriptor again.
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buffer_.append(buf, size_t(n));
        return true;
    }

    // Walks the buffer from its start, message by message: head up to the blank line, then as many
    // bytes as its Content-Length says. A message still incomplete is not counted: after a head
    // with length 4 and only "po", head + 4 + 4 is past the end and the count stays as it was. A
    // head without a length is taken as having no body.
    static std::size_t Answers(const std::string& s) {
        std::size_t count = 0;
        std::size_t pos = 0;
        for (;;) {
            const auto head = s.find("\r\n\r\n", pos);
            if (head == std::string::npos) return count;
            std::size_t length = 0;
            const auto cl = s.find("Content-Length: ", pos);
            // The length must stand before the end of this head, or a later answer's length would
            // be used for this one. 16 is the size of "Content-Length: ", and stoul stops at the
            // line end.
            if (cl != std::string::npos && cl < head) length = std::stoul(s.substr(cl + 16));
            if (s.size() < head + 4 + length) return count;
            // Compares ten characters, up to the first digit of the status: "HTTP/1.1 100" matches
            // and is skipped over, "HTTP/1.1 200" is counted.
            if (s.compare(pos, 10, "HTTP/1.1 1") != 0) ++count;
            pos = head + 4 + length;
        }
    }

    int fd_;
    bool connected_ = false;
    bool closed_ = false;
    std::string buffer_;
};

// `extra` goes in front of the blank line that ends the head, so whatever is passed must be whole
// header lines, each with its own line end. The same holds for Echo.
std::string Ping(const std::string& extra = "") { return "GET /ping HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n"; }

std::string Echo(const std::string& body, const std::string& extra = "") {
    return "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
           "\r\n" + body;
}

// Chunk sizes are written in hex. 1100 bytes in chunks of 256 give four chunks headed "100" and a
// last one of 76 bytes headed "4c", then the zero chunk. `chunk` must not be 0, or the loop would
// not advance.
std::string Chunked(const std::string& body, std::size_t chunk) {
    std::string out;
    for (std::size_t i = 0; i < body.size(); i += chunk) {
        const std::string part = body.substr(i, chunk);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        out += size + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Runs one server per test on the thread `serving`. A test calls Start first, then opens sockets
// to `port`. Handlers of /slow stay blocked until Release, which TearDown calls as well, so a test
// that fails half way still ends.
class HttpServerTest : public ::testing::Test {
protected:
    static HttpLimits Small() {
        HttpLimits l;
        l.maxBodyBytes = 1024;
        // Room for one body at the 1024 cap, but not for two of 1000 bytes (2000 against 1500),
        // which is what the budget test needs.
        l.bodyBudgetBytes = 1500;
        // Longer than the request deadline, so a client that keeps sending single bytes meets the
        // deadline and not the idle timeout.
        l.idleTimeout = 1s;
        l.requestDeadline = 600ms;
        l.connectionLimit = 64;
        l.connectionMemory = 4096;
        l.ioThreads = 2;
        return l;
    }

    void Start(HttpLimits limits = Small()) {
        server = std::make_unique<HttpServer>(limits);
        server->Route(Method::Get, "/ping", [](const Request&, Response& res) { res.SetContent("pong", "text/plain"); },
                      RunOn::IoThread);
        server->Route(Method::Post, "/echo", [](const Request& req, Response& res) {
            res.SetContent("got " + std::to_string(req.body.size()), "text/plain");
        });
        // Counts itself before it blocks, so a test can tell that the handler is running. It must
        // not be given RunOn::IoThread: with two I/O threads, waiting handlers would hold the very
        // threads that answer /ping.
        server->Route(Method::Get, "/slow", [this](const Request&, Response& res) {
            slowEntered.fetch_add(1);
            release.wait();
            res.SetContent("late", "text/plain");
        });
        server->Route(Method::Get, "/big", [](const Request&, Response& res) {
            res.SetContent(std::string(256 * 1024, 'b'), "text/plain");
        }, RunOn::IoThread);
        server->Route(Method::Get, "/throw", [](const Request&, Response&) { throw std::runtime_error("kaputt"); });
        // Returning true lets a request through; returning false makes the filled response the
        // answer. A request opts in to being refused with the X-Refuse header.
        server->SetAdmission([](const Request& req, Response& res) {
            if (!req.HasHeader("X-Refuse")) return true;
            res.status = 401;
            res.SetContent("refused", "text/plain");
            return false;
        });
        // Port 0 lets the system pick a free port, so it has to be asked for afterwards. Listen
        // blocks while the server runs, hence the thread, and `listened` may be read only after
        // that thread is joined.
        serving = std::thread([this] { listened = server->Listen("127.0.0.1", 0); });
        // Waits up to about a second (500 times 2 ms) for both conditions, since the tests need
        // the real port and not just a running server.
        for (int i = 0; i < 500 && !(server->IsRunning() && server->BoundPort() != 0); ++i)
            std::this_thread::sleep_for(2ms);
        ASSERT_TRUE(server->IsRunning());
        port = server->BoundPort();
    }

    void Release() {
        // A second set_value on the same promise throws, and TearDown calls this again after a
        // test has done so; the flag makes the repeat harmless.
        if (!released) releaseSignal.set_value();
        released = true;
    }

    void TearDown() override {
        // Has to come first: a handler still waiting in /slow could not finish, and the join below
        // would wait for it.
        Release();
        if (server) server->Stop();
        // The thread uses `server` and writes `listened`, so it must end before the members go,
        // and destroying a joinable std::thread terminates the process. A test may have joined it
        // already.
        if (serving.joinable()) serving.join();
    }

    std::unique_ptr<HttpServer> server;
    int port = 0;
    std::thread serving;
    Result<> listened;
    std::atomic<int> slowEntered{0};
    std::promise<void> releaseSignal;
    // Built from releaseSignal, so it must stay declared after it. It is shared because several
    // /slow handlers wait on it at once.
    std::shared_future<void> release = releaseSignal.get_future().share();
    bool released = false;
};

TEST_F(HttpServerTest, RequestsRefusedBeforeTheirBodyAnswerOnceAndCloseTheConnection) {
    Start();
    // A complete, valid request placed where a body would be. Were the server to read it as the
    // next request, "pong" would come back.
    const std::string smuggled = Ping();
    struct Case {
        const char* name;
        std::string request;
        const char* statusLine;
        // Debian's libmicrohttpd 0.9.75 writes the head of its own 400 for a malformed length
        // twice; the status and the close are what a peer can go by there.
        bool once = true;
    };
    // The first case declares 50 MiB but sends 2048 bytes, so its refusal must come from the head.
    // In the second, four chunks of 256 reach the cap of 1024 exactly and the fifth passes it. In
    // the third, "0\r\n\r\n" is 5 bytes: by the chunked framing the body ends there and a ping
    // follows, by the length the ping belongs to the body.
    const Case cases[] = {
        {"declared length over the cap",
         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 52428800\r\n\r\n" + std::string(2048, 'x'),
         "HTTP/1.1 413 Payload Too Large"},
        {"chunks passing the cap",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(std::string(1100, 'x'), 256),
         "HTTP/1.1 413 Payload Too Large"},
        {"both framings, the length covering a request",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: " +
             std::to_string(smuggled.size() + 5) + "\r\n\r\n0\r\n\r\n" + smuggled,
         "HTTP/1.1 400"},
        {"an unknown transfer coding", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabcd",
         "HTTP/1.1 501"},
        {"two different lengths",
         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nContent-Length: 6\r\n\r\nabcdef", "HTTP/1.1 400"},
        {"a compressed body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd",
         "HTTP/1.1 415"},
        {"a malformed length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 12x\r\n\r\n", "HTTP/1.1 400",
         false},
        {"refused by the admission, waiting for 100 Continue",
         "POST /echo HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n",
         "HTTP/1.1 401"},
    };
    for (const Case& c : cases) {
        Socket s(port);
        s.Send(c.request);
        const std::string answer = s.ReadAnswers(1);
        // StartsWith looks at the first bytes of the connection, so a "100 Continue" sent ahead of
        // the refusal would fail here.
        EXPECT_THAT(answer, StartsWith(c.statusLine)) << c.name << ":\n" << answer;
        EXPECT_THAT(answer, HasSubstr("Connection: close")) << c.name;
        EXPECT_TRUE(s.ClosedWithin(2s)) << c.name;
        if (c.once) {
            // The connection is closed by now and all it sent is buffered, so 0ms is enough. The
            // text counted is in the status line of 1xx answers as well, so those would show too.
            EXPECT_EQ(Count(s.ReadAnswers(2, 0ms), "HTTP/1.1 "), 1u) << c.name << ": more than one answer";
        }
        EXPECT_THAT(answer, Not(HasSubstr("pong"))) << c.name;
    }
}

TEST_F(HttpServerTest, AcceptedBodiesAreReadWhicheverWayTheyAreFramed) {
    Start();
    struct Case {
        const char* name;
        std::string request;
        std::string answer;
    };
    // 1024 is exactly maxBodyBytes, so a body at the cap must still pass. A POST with neither a
    // length nor a transfer coding counts as having an empty body.
    const Case cases[] = {
        {"declared length", Echo(std::string(1024, 'x')), "got 1024"},
        {"chunks", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(std::string(1000, 'x'), 100),
         "got 1000"},
        {"no body", "POST /echo HTTP/1.1\r\nHost: x\r\n\r\n", "got 0"},
    };
    for (const Case& c : cases) {
        Socket s(port);
        s.Send(c.request);
        const std::string answer = s.ReadAnswers(1);
        EXPECT_THAT(answer, StartsWith("HTTP/1.1 200")) << c.name << ":\n" << answer;
        EXPECT_THAT(answer, HasSubstr(c.answer)) << c.name;
        EXPECT_THAT(answer, Not(HasSubstr("Connection: close"))) << c.name;
    }

    // Asked for, "100 Continue" comes once the head is accepted, and the answer after the body.
    Socket s(port);
    s.Send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    // ReadAnswers would wait its full time here, since it does not count 1xx answers. The body is
    // sent only afterwards, so the server must have answered from the head alone.
    EXPECT_THAT(s.ReadUntil("\r\n\r\n"), StartsWith("HTTP/1.1 100 Continue\r\n"));
    s.Send("hello");
    EXPECT_THAT(s.ReadAnswers(1), HasSubstr("got 5"));
}

TEST_F(HttpServerTest, KeepAliveAndPipelinedRequestsAreAnsweredInOrderOnOneConnection) {
    Start();
    Socket s(port);
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(s.Send(Ping()));
        // The buffer still holds the earlier answers, so after request i there must be i + 1 pongs
        // in total; one too many fails just like one missing.
        ASSERT_EQ(Count(s.ReadAnswers(std::size_t(i) + 1), "pong"), std::size_t(i) + 1) << i;
    }
    EXPECT_THAT(s.ReadAnswers(200, 0ms), Not(HasSubstr("Connection: close")));

    Socket pipelined(port);
    // Five requests in one send, mixing /ping on the I/O thread with /echo elsewhere and an
    // unknown path, so an answer overtaking a slower one before it would show in the order.
    pipelined.Send(Ping() + Echo("abc") + "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n" + Echo("abcdef") + Ping());
    const std::string answers = pipelined.ReadAnswers(5);
    const auto pong = answers.find("pong"), three = answers.find("got 3"), missing = answers.find("404 page not found"),
               six = answers.find("got 6"), last = answers.rfind("pong");
    ASSERT_NE(six, std::string::npos) << answers;
    // Missing answers break this chain as well: npos is the largest value, so nothing after it can
    // be greater, and with a single "pong" rfind finds the same place as find, which lies before
    // the others.
    EXPECT_TRUE(pong < three && three < missing && missing < six && six < last) << answers;
}

TEST_F(HttpServerTest, RoutesAnswerByMethodPathAndOutcome) {
    Start();
    struct Case {
        std::string request;
        const char* statusLine;
        const char* body;  // empty: none at all
    };
    // A path matches whatever its letter case and with one slash at its end, but not with two.
    // HEAD is answered by the GET route without the body, and a handler's exception becomes a 500
    // that carries its text.
    const Case cases[] = {
        {"GET /PING/ HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200", "pong"},
        {"GET /ping// HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404", "404 page not found"},
        {"POST /ping HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404", "404 page not found"},
        {"DELETE /ping HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404", "404 page not found"},
        {"GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 500", "kaputt"},
        {"HEAD /ping HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200", ""},
    };
    for (const Case& c : cases) {
        Socket s(port);
        s.Send(c.request);
        // If the HEAD answer states the length of the body it leaves out, Answers keeps waiting
        // for those bytes and the whole second passes; the shorter wait limits that.
        const std::string answer = s.ReadAnswers(1, 1s);
        EXPECT_THAT(answer, StartsWith(c.statusLine)) << c.request;
        if (*c.body) {
            EXPECT_THAT(answer, HasSubstr(c.body)) << c.request;
        } else {
            EXPECT_THAT(answer, Not(HasSubstr("pong"))) << c.request;
        }
    }
}

TEST_F(HttpServerTest, TricklingRequestsAreCutAtTheirDeadline) {
    Start();
    // One byte every 50 ms: each within the inactivity timeout, the whole not within the deadline,
    // in the head and, after a head sent at once, in the body.
    for (const auto& [sentAtOnce, trickled] :
         {std::pair<std::string, std::string>{"", "GET /ping HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(100, 'a') + "\r\n\r\n"},
          std::pair<std::string, std::string>{"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n",
                                              std::string(100, 'x')}}) {
        Socket slow(port);
        slow.Send(sentAtOnce);
        const auto start = Clock::now();
        bool cut = false;
        for (char c : trickled) {
            // ClosedWithin both paces the bytes and notices the cut. Sent to the end, the head of
            // 143 bytes would take over 7 s and the body of 100 about 5 s, while the deadline of
            // 600 ms falls near the twelfth byte.
            if (!slow.Send(std::string(1, c)) || slow.ClosedWithin(50ms)) {
                cut = true;
                break;
            }
        }
        EXPECT_TRUE(cut) << sentAtOnce;
        // Well under the 5 s the shorter of the two would need, so passing means the request was
        // cut and did not just run out of bytes.
        EXPECT_LT(Clock::now() - start, 2s) << sentAtOnce;
        EXPECT_THAT(slow.ReadAnswers(1, 0ms), Not(HasSubstr("200 OK")));
    }
    Socket s(port);
    s.Send(Ping());
    EXPECT_THAT(s.ReadAnswers(1), HasSubstr("pong"));
}

TEST_F(HttpServerTest, AHeadOverTheConnectionMemoryIsRefused) {
    Start();
    Socket s(port);
    s.Send("GET /ping HTTP/1.1\r\nHost: x\r\n");
    // Each line is 1012 bytes, so the fifth takes the head past the 4096 bytes of
    // connectionMemory. The loop ends early if the server has already closed.
    for (int i = 0; i < 10 && s.Send("X-Filler: " + std::string(1000, 'a') + "\r\n"); ++i) {
    }
    s.Send("\r\n");
    EXPECT_THAT(s.ReadAnswers(1), StartsWith("HTTP/1.1 431"));
    EXPECT_TRUE(s.ClosedWithin(2s));
}

TEST_F(HttpServerTest, OverTheLimitIdleConnectionsGiveWayAndBusyOnesRefuseTheNewcomer) {
    HttpLimits limits = Small();
    limits.connectionLimit = 4;
    limits.requestDeadline = 5s;
    Start(limits);
    std::vector<std::unique_ptr<Socket>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<Socket>(port));
        std::this_thread::sleep_for(20ms);  // the first is the one idle the longest
    }
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        Socket s(port);
        s.Send(Ping());
        EXPECT_THAT(s.ReadAnswers(1), HasSubstr("pong")) << i;
        // Below the idle timeout of 1 s, so the place was given up for the newcomer and did not
        // come free by a timeout.
        EXPECT_LT(Clock::now() - start, 500ms) << i;
    }
    EXPECT_TRUE(idle[0]->ClosedWithin(1s));
    // Three newcomers need at most three places, and the longest idle go first, so the last one
    // opened must still be there. The wait is kept short because its own idle timeout is running.
    EXPECT_FALSE(idle[3]->ClosedWithin(100ms));
    idle.clear();

    // Four connections each with a request under way: the fifth cannot take a place.
    std::vector<std::unique_ptr<Socket>> busy;
    for (int i = 0; i < 4; ++i) {
        busy.push_back(std::make_unique<Socket>(port));
        busy.back()->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    // The limit is only taken up by work once all four handlers have been entered; before that a
    // connection could still pass for idle and give way.
    for (int i = 0; i < 500 && slowEntered.load() < 4; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(slowEntered.load(), 4);
    Socket refused(port);
    // Nothing was sent on this socket: the refusal comes for the connection itself, without
    // waiting for a request.
    const std::string answer = refused.ReadAnswers(1);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 503 Service Unavailable"));
    EXPECT_THAT(answer, HasSubstr(R"({"status":false,"message":"server busy"})"));
    EXPECT_TRUE(refused.ClosedWithin(1s));
    Release();
    for (auto& b : busy) EXPECT_THAT(b->ReadAnswers(1), HasSubstr("late"));
}

TEST_F(HttpServerTest, BodiesBeyondTheBudgetAreRefusedAsBusy) {
    Start();
    Socket holding(port);
    // Declares 1000 bytes but sends 10. The next body is refused only if the declared length is
    // what counts: 1000 + 1000 is over 1500, while 10 + 1000 would fit.
    holding.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 'x'));
    // Nothing else orders the two connections, so this gives the server time to take in the first
    // head. It must stay well under the 600 ms deadline, within which the held body has to be
    // completed.
    std::this_thread::sleep_for(100ms);
    Socket refused(port);
    refused.Send(Echo(std::string(1000, 'y')));
    const std::string answer = refused.ReadAnswers(1);
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 503"));
    EXPECT_THAT(answer, HasSubstr(R"({"status":false,"message":"server busy"})"));
    holding.Send(std::string(990, 'x'));
    EXPECT_THAT(holding.ReadAnswers(1), HasSubstr("got 1000"));
    Socket after(port);
    after.Send(Echo(std::string(1000, 'y')));
    EXPECT_THAT(after.ReadAnswers(1), HasSubstr("got 1000"));  // released with the answer
}

TEST_F(HttpServerTest, APeerThatStopsReadingIsDroppedWhileOthersAreServed) {
    Start();
    Socket stuck(port);
    std::string requests;
    for (int i = 0; i < 64; ++i) requests += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
    // Asks for 64 times 256 KiB, 16 MiB in all, and reads none of it, so the server's writes come
    // to a halt.
    stuck.Send(requests);
    // /big and /ping both run on the I/O threads, so a write that blocked its thread would leave
    // pings unanswered.
    for (int i = 0; i < 5; ++i) {
        Socket s(port);
        s.Send(Ping());
        EXPECT_THAT(s.ReadAnswers(1, 1s), HasSubstr("pong")) << i;
    }
    std::this_thread::sleep_for(2500ms);  // the inactivity timeout, with no write making progress
    // What the kernel had buffered is read first; the close only shows after it.
    EXPECT_TRUE(stuck.ClosedWithin(5s));
}

TEST_F(HttpServerTest, ASlowRouteHoldsOnlyItsOwnConnectionAndStopAnswersItFirst) {
    Start();
    Socket slow(port);
    slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    while (slowEntered.load() == 0) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 5; ++i) {
        Socket s(port);
        s.Send(Ping());
        EXPECT_THAT(s.ReadAnswers(1, 1s), HasSubstr("pong")) << i;
    }
    // Has to return while /slow is still waiting, since Release comes later on this same thread; a
    // Stop that waited for the handler would hang the test.
    server->Stop();
    std::this_thread::sleep_for(100ms);
    Socket late(port);  // no longer served
    late.Send(Ping());
    // While the last request is under way a newcomer still gets an answer, a 503, and not a
    // refused connection.
    EXPECT_THAT(late.ReadAnswers(1), StartsWith("HTTP/1.1 503"));
    Release();
    EXPECT_THAT(slow.ReadAnswers(1), HasSubstr("late"));
    // Joined here and not in TearDown because `listened` is written on that thread and is read
    // next.
    serving.join();
    EXPECT_TRUE(listened);
    EXPECT_FALSE(server->IsRunning());
}

}  // namespace
}  // namespace virerud::server
