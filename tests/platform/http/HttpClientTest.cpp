// The HTTP wrapper against a loopback server: methods, headers, errors and concurrent use.

#include "platform/http/HttpClient.hpp"
#include "HttpParserPriming.hpp"

#include "backend/FakeBackend.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <thread>

using namespace virerud::http;
using namespace std::chrono_literals;

namespace {

class Loopback : public ::testing::Test {
protected:
    void SetUp() override {
        // A worker stays with a kept-alive connection until it closes, so 32 workers leave room
        // for the 24 simultaneous calls of ConcurrentUseOfOneClient.
        server.new_task_queue = [] { return new httplib::ThreadPool(32); };
        // The answer is method, body and X-Test header joined by single spaces, so an empty body
        // shows as two spaces in a row: "GET  yes". The status comes from the query, 200 without
        // one.
        const auto echo = [](const httplib::Request& req, httplib::Response& res) {
            res.status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 200;
            res.set_content(req.method + " " + req.body + " " + req.get_header_value("X-Test"), "text/plain");
        };
        server.Post("/echo", echo);
        server.Put("/echo", echo);
        server.Get("/echo", echo);
        server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            // Well past the 300 ms limit that the time-limit test sets, so the client has to give
            // up first.
            std::this_thread::sleep_for(1500ms);
            res.set_content("late", "text/plain");
        });
        // Over the default limit, declared in advance or only found while reading.
        server.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
            // One byte over is the smallest body that has to be refused.
            res.set_content(std::string(kDefaultMaxBodyBytes + 1, 'x'), "text/plain");
        });
        server.Get("/huge-chunked", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
                // The offset is the number of bytes handed out so far. Stopping only once it is
                // past the limit guarantees that the client has been offered too much before the
                // stream breaks off.
                if (offset > kDefaultMaxBodyBytes) return false;
                const std::string chunk(64 * 1024, 'x');
                return sink.write(chunk.data(), chunk.size());
            });
        });
        // The port is bound here, before the thread starts, because listen_after_bind needs a
        // bound socket and Url needs the number.
        port = virerud::testing::BindLoopback(server);
        virerud::testing::PrimeRequestParser();  // before the server's threads start
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(1ms);
    }
    void TearDown() override {
        client.reset();  // closes kept-alive connections, which the server would wait for
        // Makes listen_after_bind return on the other thread; without it the join below would not
        // end.
        server.stop();
        thread.join();
    }
    std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

    httplib::Server server;
    std::thread thread;
    int port = 0;
    // Held by pointer so that TearDown can destroy it while the server still runs.
    std::unique_ptr<HttpClient> client = std::make_unique<HttpClient>();
};

}  // namespace

TEST_F(Loopback, MethodsBodiesHeadersAndStatus) {
    struct Case {
        std::string method, path, body, answer;
        long status;
    };
    for (const auto& c : std::vector<Case>{{"POST", "/echo", "a=1", "POST a=1 yes", 200},
                                           {"PUT", "/echo?status=201", "x", "PUT x yes", 201},
                                           {"GET", "/echo", "", "GET  yes", 200},
                                           {"POST", "/echo?status=500", "", "POST  yes", 500}}) {
        auto r = client->Perform(HttpRequest{c.method, Url(c.path), {{"X-Test", "yes"}}, c.body, 5s});
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.answer);
    }
    // No route matches, yet Perform succeeds: an HTTP error status is an answer, and the error
    // side of the result is left for requests that got none.
    auto missing = client->Perform(HttpRequest{"GET", Url("/nothing"), {}, "", 5s});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

// Relative and empty addresses, other schemes, a missing host, a raw space, a line break inside a
// header value and malformed names all give InvalidRequest, which sets them apart from Transport
// failures. The line break would otherwise start a header line of its own.
TEST_F(Loopback, RequestsThatCannotBeBuiltAreNeverSent) {
    for (const HttpRequest& req : std::vector<HttpRequest>{
             {"GET", "", {}, "", 1s},
             {"GET", "/api/gate_log", {}, "", 1s},
             {"GET", "ftp://127.0.0.1/x", {}, "", 1s},
             {"GET", "file:///etc/passwd", {}, "", 1s},
             {"GET", "http://", {}, "", 1s},
             {"GET", Url("/echo") + " x", {}, "", 1s},
             {"POST", Url("/echo"), {{"X-Test", "a\r\nInjected: 1"}}, "", 1s},
             {"POST", Url("/echo"), {{"Bad Name", "v"}}, "", 1s},
             {"PO ST", Url("/echo"), {}, "", 1s}}) {
        auto r = client->Perform(req);
        ASSERT_FALSE(r) << req.url;
        EXPECT_EQ(r.error().kind, HttpErrorKind::InvalidRequest) << req.url << ": " << r.error().text;
    }
}

TEST_F(Loopback, TransportFailureAndTimeLimit) {
    // Relies on nothing listening on port 1, so the connection is refused at once. The error text
    // has to name host and port.
    auto refused = client->Perform(HttpRequest{"GET", "http://127.0.0.1:1/x", {}, "", 2s});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpErrorKind::Transport);
    EXPECT_NE(refused.error().text.find("127.0.0.1:1"), std::string::npos);

    auto slow = client->Perform(HttpRequest{"GET", Url("/slow"), {}, "", 300ms});
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind, HttpErrorKind::TimedOut);
}

TEST_F(Loopback, ConcurrentUseOfOneClient) {
    std::vector<std::future<bool>> calls;
    for (int i = 0; i < 24; ++i) {
        // The index is copied because the loop changes it while the calls run. The async policy
        // gives each call its own thread; a deferred one would run only inside get, one after
        // another.
        calls.push_back(std::async(std::launch::async, [&, i] {
            // A different body for each call, so an answer delivered to the wrong caller shows up
            // as a mismatch.
            const std::string body = "n=" + std::to_string(i);
            auto r = client->Perform(HttpRequest{"POST", Url("/echo"), {{"X-Test", "c"}}, body, 5s});
            return r && r->body == "POST " + body + " c";
        }));
    }
    for (auto& c : calls) EXPECT_TRUE(c.get());
}

TEST_F(Loopback, BodiesOverTheLimitAreRefused) {
    for (const char* path : {"/huge", "/huge-chunked"}) {
        HttpRequest req;
        req.url = Url(path);
        req.timeout = 10s;
        auto r = client->Perform(req);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().kind, HttpErrorKind::BodyRejected) << path << ": " << r.error().text;
    }
    // A download handed to a sink has no default limit.
    HttpRequest req;
    req.url = Url("/huge");
    std::size_t got = 0;
    // Returning true asks for the next piece. The count must reach the full size, one byte past
    // the limit that refused the same route above.
    req.bodySink = [&](std::string_view piece) {
        got += piece.size();
        return true;
    };
    ASSERT_TRUE(client->Perform(req));
    EXPECT_EQ(got, kDefaultMaxBodyBytes + 1);
}

// Letters, digits and "-", "_", ".", "~" stay as they are. The slash becomes %2F, so "in/../x"
// remains a single path segment in which ".." has no meaning of its own.
TEST(PathEscape, OneSegment) {
    EXPECT_EQ(PathEscape("G1-a_b.c~"), "G1-a_b.c~");
    EXPECT_EQ(PathEscape("in/../x?y=1 #"), "in%2F..%2Fx%3Fy%3D1%20%23");
}

// Two spellings of one server are one origin; another host, port or scheme is another, and what
// is not an http(s) URL has none.
TEST(UrlOriginTest, SameServerSameOrigin) {
    struct Case {
        const char* url;
        const char* origin;
    };
    // The host is lowercased, a missing port is filled in from the scheme (443 or 80), user and
    // password are dropped, and the brackets of an IPv6 host stay.
    const Case cases[] = {
        {"https://Update.Example.com/ota/version.txt", "https://update.example.com:443"},
        {"https://update.example.com:443/x", "https://update.example.com:443"},
        {"http://update.example.com", "http://update.example.com:80"},
        {"http://127.0.0.1:8080/a?b=c", "http://127.0.0.1:8080"},
        {"http://user:pw@127.0.0.1:8080/", "http://127.0.0.1:8080"},
        {"http://[::1]:9/", "http://[::1]:9"},
        {"ftp://update.example.com/", ""},
        {"update.example.com/version.txt", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(virerud::http::UrlOrigin(c.url), c.origin) << c.url;
}
