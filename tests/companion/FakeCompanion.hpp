/*
 * One thread serves the connections in turn: it accepts, reads the request once, records it, asks
 * the responder and writes the answer. Tests look at the record through Requests(), which shares a
 * mutex with that thread. The destructor ends the thread before it closes any descriptor.
 */
#pragma once
// A companion service played by a test: a Unix socket server that answers each connection's
// request with what the responder returns.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace virerud::companion {

// nullopt from the responder keeps the connection open without a word until the server stops.
class FakeCompanion {
public:
    using Responder = std::function<std::optional<std::string>(const std::string& request)>;

    // An existing file at the path would make bind fail, so it is removed first. If listening
    // fails, the test is marked as failed and no thread starts, which is why the destructor asks
    // whether there is one to join.
    FakeCompanion(const std::string& path, Responder responder) : responder_(std::move(responder)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        ::unlink(path.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 8) != 0) {
            ADD_FAILURE() << "cannot listen on " << path;
            return;
        }
        thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
    }
    ~FakeCompanion() {
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
        // Serve fills held_ without a lock, so the list may be read here only after the join.
        for (int c : held_) ::close(c);
        ::close(fd_);
    }
    std::vector<std::string> Requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void Serve(std::stop_token st) {
        while (!st.stop_requested()) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms limit lets the loop notice a stop request while no client connects.
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(c, buffer, sizeof buffer);
            const std::string request(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
            {
                // The request is recorded before the answer goes out, so a client that has its
                // answer finds it in Requests(). The lock ends before the responder runs.
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            const auto answer = responder_(request);
            if (!answer) {
                held_.push_back(c);
                continue;
            }
            (void)!::write(c, answer->data(), answer->size());
            ::close(c);
        }
    }

    int fd_ = -1;
    Responder responder_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<int> held_;
    std::jthread thread_;
};

}  // namespace virerud::companion
