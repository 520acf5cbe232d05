// What the back-end client adds to a request, and how it holds up under concurrent calls.
//
// 1. Overhead: the same status query sent through ApiClient (form, headers, token lock, JSON
//    decoding, seven log lines written to a file) and as a bare HTTP POST through the same
//    HTTP wrapper, interleaved, against a loopback server that answers at once. The client's
//    own overhead is the difference of the two (median and 99th percentile).
// 2. Concurrency: 50 calls at once against a server that waits 200 ms before each answer; one
//    client, one connection pool. Run twice: cold (every connection new) and warm.

#include "backend/ApiClient.hpp"
#include "backend/FakeBackend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace virerud;
using namespace std::chrono;

namespace {

constexpr int kRounds = 2000;
constexpr int kConcurrent = 50;
constexpr auto kServerWait = 200ms;

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

class Server {
public:
    explicit Server(milliseconds wait) {
        server_.new_task_queue = [] { return new httplib::ThreadPool(kConcurrent + 8); };
        server_.Post(".*", [wait](const httplib::Request& req, httplib::Response& res) {
            if (wait.count() > 0 && req.path != "/api/v1/login") std::this_thread::sleep_for(wait);
            res.set_content(R"({"code":200,"status":1,"message":"ok","token":"bench-token"})", "application/json");
        });
        port_ = testing::BindLoopback(server_);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~Server() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// The log's console copy goes to /dev/null while measuring; the file copy stays.
class QuietConsole {
public:
    QuietConsole() : saved_(::dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    ~QuietConsole() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }

private:
    int saved_;
};

std::unique_ptr<backend::ApiClient> MakeClient(const std::string& url, logger::LoggerSync& log) {
    backend::ApiClientOptions options;
    options.log = &log;
    return std::make_unique<backend::ApiClient>(backend::ApiClientConfig{url, 10, "bench", "bench-password", 0}, options);
}

}  // namespace

int main() {
    testing::TestLog log;
    std::vector<double> client, bare;
    double coldMs = 0, warmMs = 0;
    int failures = 0;
    {
        QuietConsole quiet;
        {
            Server fast(0ms);
            auto api = MakeClient(fast.url(), log.log());
            http::HttpClient plain;
            const http::HttpRequest request{"POST",
                                            fast.url() + "/api/v2/gate/check-xendit-status",
                                            {{"Accept", "application/json"},
                                             {"Content-Type", "application/x-www-form-urlencoded"},
                                             {"Authorization", "Bearer bench-token"}},
                                            "source=VIRERUD&transaction_id=TRX-0001",
                                            10s};
            for (int i = 0; i < 50; ++i) {  // warm both paths
                api->CheckXenditStatus("TRX-0001");
                (void)plain.Perform(request);
            }
            for (int i = 0; i < kRounds; ++i) {
                auto t0 = steady_clock::now();
                if (!api->CheckXenditStatus("TRX-0001").ok()) ++failures;
                auto t1 = steady_clock::now();
                if (!plain.Perform(request)) ++failures;
                auto t2 = steady_clock::now();
                client.push_back(duration<double, std::milli>(t1 - t0).count());
                bare.push_back(duration<double, std::milli>(t2 - t1).count());
            }
        }
        {
            Server slow(kServerWait);
            auto api = MakeClient(slow.url(), log.log());
            for (double* wall : {&coldMs, &warmMs}) {
                std::vector<std::thread> calls;
                std::atomic<int> failed{0};
                const auto start = steady_clock::now();
                for (int i = 0; i < kConcurrent; ++i)
                    calls.emplace_back([&, i] {
                        if (!api->CheckXenditStatus(fmt::format("TRX-{:04}", i)).ok()) ++failed;
                    });
                for (auto& t : calls) t.join();
                *wall = duration<double, std::milli>(steady_clock::now() - start).count();
                failures += failed;
            }
        }
    }

    const double medianOverhead = Percentile(client, 0.5) - Percentile(bare, 0.5);
    const double p99Overhead = Percentile(client, 0.99) - Percentile(bare, 0.99);
    fmt::print("back-end client benchmark ({} interleaved rounds, loopback, answers at once)\n", kRounds);
    fmt::print("  ApiClient call      median {:7.3f} ms   p99 {:7.3f} ms\n", Percentile(client, 0.5), Percentile(client, 0.99));
    fmt::print("  bare HTTP POST      median {:7.3f} ms   p99 {:7.3f} ms   (baseline)\n", Percentile(bare, 0.5),
               Percentile(bare, 0.99));
    fmt::print("  client overhead     median {:7.3f} ms   p99 {:7.3f} ms   target: median < 1 ms -> {}\n", medianOverhead,
               p99Overhead, medianOverhead < 1.0 ? "met" : "MISSED");
    fmt::print("{} concurrent calls, server waits {} ms each\n", kConcurrent, kServerWait.count());
    fmt::print("  cold (new connections) {:7.1f} ms   warm {:7.1f} ms   target: < 400 ms -> {}\n", coldMs, warmMs,
               std::max(coldMs, warmMs) < 400.0 ? "met" : "MISSED");
    fmt::print("  failed calls: {}\n", failures);
    return failures == 0 ? 0 : 1;
}
