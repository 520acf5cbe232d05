/*
 * Serves files from a map that tests fill through Put, even while the server runs, and counts the
 * requests for each path. One mutex guards the map, the counts and the stop flag, and a handler
 * copies the file out before answering. A stalled reply keeps a worker thread waiting on the flag,
 * which the destructor raises before it stops and joins.
 */
#pragma once
// An update server on loopback for the update tests: files by path, each with a status, a
// body, and optionally a body that stalls after its first bytes.

#include "HttpParserPriming.hpp"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace virerud::testing {

struct ServedFile {
    std::string body;
    int status = 200;
    bool stall = false;  // sends half the body, then nothing until the server stops
};

class FakeUpdateServer {
public:
    FakeUpdateServer() {
        // The server takes ownership of the pool. Several workers let other requests be answered
        // while one is stalled.
        server_.new_task_queue = [] { return new httplib::ThreadPool(8); };
        server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
        server_.set_tcp_nodelay(true);
        // Binding before the thread starts makes the port known, so Url is valid once the
        // constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        virerud::testing::PrimeRequestParser();  // before the server's threads start
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeUpdateServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        // Wakes stalled replies before the join; otherwise shutting down could wait for their 10 s
        // limit.
        released_.notify_all();
        server_.stop();
        thread_.join();
    }

    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    void Put(const std::string& path, ServedFile file) {
        std::lock_guard lock(mutex_);
        files_[path] = std::move(file);
    }
    int Requests(const std::string& path) {
        std::lock_guard lock(mutex_);
        // A path not asked for yet gives 0. Requests answered with 404 are counted too.
        return requests_[path];
    }

private:
    void Serve(const httplib::Request& req, httplib::Response& res) {
        ServedFile file;
        {
            std::lock_guard lock(mutex_);
            ++requests_[req.path];
            auto it = files_.find(req.path);
            if (it == files_.end()) {
                res.status = 404;
                res.set_content("<html><body>404 Not Found</body></html>", "text/html");
                return;
            }
            file = it->second;
        }
        res.status = file.status;
        if (!file.stall) {
            res.set_content(file.body, "application/octet-stream");
            return;
        }
        const std::size_t size = file.body.size();
        // The full size is announced, so the client goes on expecting the second half.
        res.set_content_provider(size, "application/octet-stream",
                                 [this, body = file.body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     // For a 10-byte body the first call writes 5 bytes; the next
                                     // comes with offset 5, waits, and returns false, which ends
                                     // the transfer unfinished.
                                     if (offset == 0) {
                                         sink.write(body.data(), body.size() / 2);
                                         return true;
                                     }
                                     std::unique_lock lock(mutex_);
                                     released_.wait_for(lock, std::chrono::seconds(10), [this] { return stopping_; });
                                     return false;
                                 });
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable released_;
    bool stopping_ = false;
    std::map<std::string, ServedFile> files_;
    std::map<std::string, int> requests_;
};

}  // namespace virerud::testing
