#pragma once
// In-process stand-ins for the back end on loopback: an HTTP server whose answers a test sets
// per route, a raw server that records the exact bytes of each request, and a logger whose
// file a test can read.

#include "lib/logger/LoggerSync.hpp"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace virerud::testing {

struct SeenRequest {
    std::string method;
    std::string path;  // without the query
    std::string query;  // "location_id=12"
    std::string body;
    httplib::Headers headers;

    std::string Header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

class FakeBackend {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    FakeBackend();
    ~FakeBackend();

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Answer for "METHOD /path"; the login answers with a token unless replaced.
    void Route(const std::string& method, const std::string& path, Handler handler);
    void Reply(const std::string& method, const std::string& path, int status, std::string body);

    std::vector<SeenRequest> Requests();
    std::vector<SeenRequest> Requests(const std::string& path);
    std::size_t Count(const std::string& path) { return Requests(path).size(); }

    // A handler that sleeps this long before answering; interrupted when the server stops.
    void Delay(std::chrono::milliseconds wait);
    // Tells sleeping handlers to return at once.
    void Wake();

private:
    void Handle(const httplib::Request& req, httplib::Response& res);

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::chrono::milliseconds delay_{0};
    std::map<std::string, Handler> routes_;
    std::vector<SeenRequest> seen_;
};

// Accepts connections one at a time, keeps each request's bytes and answers with a fixed body.
class RawServer {
public:
    explicit RawServer(std::string body, int status = 200);
    ~RawServer();
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> Requests();

private:
    void Serve();

    int fd_ = -1;
    int port_ = 0;
    std::string response_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> seen_;
    std::thread thread_;
};

// A logger writing into a fresh directory, so a test can read what was logged.
class TestLog {
public:
    explicit TestLog(const std::string& tag = "CLIENT");
    ~TestLog();
    logger::LoggerSync& log() { return *log_; }
    logger::LoggerSync* get() { return log_.get(); }
    std::string Text() const;
    std::vector<std::string> Lines() const;
    bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }
    std::size_t CountOf(const std::string& text) const;

private:
    std::filesystem::path dir_;
    std::unique_ptr<logger::LoggerSync> log_;
};

// Binds server to a free loopback port with a listen backlog deep enough for many simultaneous
// connections (the library's own is a handful, and a full queue drops connects for a second),
// and without Nagle's delay, which would add 40 ms to each answer on a kept-alive connection.
int BindLoopback(httplib::Server& server);

// The pairs of a form body, decoded, in order.
std::vector<std::pair<std::string, std::string>> DecodeForm(const std::string& body);

// A loopback port on which nothing listens.
int ClosedPort();

}  // namespace virerud::testing
