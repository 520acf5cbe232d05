/*
 * Gives the client tests servers to talk to on loopback, and a log they can read back. FakeBackend
 * answers through a real HTTP library from a table of routes, while RawServer writes one fixed
 * answer by hand and keeps the raw bytes of each request. Both serve on a thread of their own, so
 * the recorded requests are guarded by a mutex and handed out as copies. The remaining helpers
 * bind ports, decode form bodies and read the log file.
 */
#include "backend/FakeBackend.hpp"
#include "HttpParserPriming.hpp"

#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace virerud::testing {

namespace {

int ListenLoopback(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so the kernel picks a free one; getsockname then tells which. The
    // socket is bound but not yet listening.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

FakeBackend::FakeBackend() {
    // One request per connection: the client's GET carries a body that this server leaves unread.
    server_.set_keep_alive_max_count(1);
    // A delayed request occupies its worker for the whole wait, so up to 64 can be held back at
    // once.
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // Set before the server starts, so a login works in every test; a test replaces it by setting
    // the same method and path again.
    Reply("POST", "/api/v1/login", 200, R"({"status":1,"message":"ok","token":"tok-1"})");
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    port_ = BindLoopback(server_);
    virerud::testing::PrimeRequestParser();  // before the server's threads start
    // The port is already bound, so port_ is valid before this thread runs. The constructor then
    // waits until the server is running, because a stop() that came earlier could miss it.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeBackend::~FakeBackend() {
    // Ends the delays first; otherwise the join would wait until each held request had sat out its
    // time.
    Wake();
    server_.stop();
    thread_.join();
}

void FakeBackend::Route(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    // The key is method, space, path, as in "POST /api/v1/login"; Handle builds it the same way. A
    // second handler for a key replaces the first.
    routes_[method + " " + path] = std::move(handler);
}

void FakeBackend::Reply(const std::string& method, const std::string& path, int status, std::string body) {
    Route(method, path, [status, body = std::move(body)](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, "application/json");
    });
}

void FakeBackend::Delay(std::chrono::milliseconds wait) {
    std::lock_guard lock(mutex_);
    delay_ = wait;
}

void FakeBackend::Wake() {
    std::lock_guard lock(mutex_);
    // Never reset, so a delay that begins after this ends at once.
    stopping_ = true;
    wake_.notify_all();
}

void FakeBackend::Handle(const httplib::Request& req, httplib::Response& res) {
    Handler handler;
    {
        std::unique_lock lock(mutex_);
        SeenRequest seen{req.method, req.path, {}, req.body, req.headers};
        // Put together from decoded parameters: a value sent as x%26y shows up here as x&y.
        for (const auto& [k, v] : req.params) seen.query += (seen.query.empty() ? "" : "&") + k + "=" + v;
        // Recorded before the delay, so a test can see the request while its answer is still held
        // back.
        seen_.push_back(std::move(seen));
        // The wait gives up the mutex, so other requests and the test's own calls go on. The route
        // is looked up afterwards, and one changed during the delay takes effect.
        if (delay_.count() > 0) wake_.wait_for(lock, delay_, [this] { return stopping_; });
        auto it = routes_.find(req.method + " " + req.path);
        // Copied so that it runs without the mutex: a handler may itself call Route or Requests
        // without a deadlock.
        if (it != routes_.end()) handler = it->second;
    }
    if (handler) {
        handler(req, res);
    } else {
        res.status = 404;
        res.set_content(R"({"code":404,"status":0,"message":"no route"})", "application/json");
    }
}

std::vector<SeenRequest> FakeBackend::Requests() {
    std::lock_guard lock(mutex_);
    return seen_;
}

std::vector<SeenRequest> FakeBackend::Requests(const std::string& path) {
    std::vector<SeenRequest> out;
    for (auto& r : Requests())
        if (r.path == path) out.push_back(r);
    return out;
}

// Listens before the thread starts, so a client may connect as soon as the constructor returns.
RawServer::RawServer(std::string body, int status) {
    fd_ = ListenLoopback(port_);
    ::listen(fd_, 16);
    response_ = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    thread_ = std::thread([this] { Serve(); });
}

RawServer::~RawServer() {
    stop_ = true;
    // Serve still polls fd_ until it ends, so the descriptor is closed only after the join.
    thread_.join();
    ::close(fd_);
}

std::vector<std::string> RawServer::Requests() {
    std::lock_guard lock(mutex_);
    return seen_;
}

void RawServer::Serve() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // Wakes every 20 ms to look at stop_, which bounds how long the destructor waits for an
        // idle server.
        if (::poll(&p, 1, 20) <= 0) continue;
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        std::string data;
        char buf[4096];
        // The full length is unknown until the header block has ended; until then the loop reads
        // on.
        std::size_t wanted = std::string::npos;
        while (data.size() < wanted) {
            pollfd c{conn, POLLIN, 0};
            // A client silent for two seconds ends the read; what came so far is recorded and
            // answered all the same.
            if (::poll(&c, 1, 2000) <= 0) break;
            const ssize_t n = ::read(conn, buf, sizeof buf);
            if (n <= 0) break;
            data.append(buf, static_cast<std::size_t>(n));
            const auto end = data.find("\r\n\r\n");
            if (end != std::string::npos && wanted == std::string::npos) {
                std::size_t length = 0;
                const auto at = data.find("Content-Length: ");
                if (at != std::string::npos && at < end) length = std::stoul(data.substr(at + 16));
                // Headers, blank line and body. For "POST / HTTP/1.1" with "Content-Length: 5",
                // the end is found at 34, so 34 + 4 + 5 = 43 bytes are wanted. Without a length
                // the body counts as empty.
                wanted = end + 4 + length;
            }
        }
        {
            std::lock_guard lock(mutex_);
            // Recorded before the answer is written, so a client that has its answer will find its
            // request here.
            seen_.push_back(data);
        }
        [[maybe_unused]] const ssize_t w = ::write(conn, response_.data(), response_.size());
        ::shutdown(conn, SHUT_WR);
        ::close(conn);
    }
}

TestLog::TestLog(const std::string& tag) {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("virerud-apitest-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // A process id can come round again, so a directory left under the same name is cleared first.
    std::filesystem::remove_all(dir_);
    log_ = std::make_unique<logger::LoggerSync>(tag, false);
    log_->SetWriteFilesEnable(dir_.string(), "TEST");
}

TestLog::~TestLog() {
    // The logger goes first, while the directory it writes to still exists.
    log_.reset();
    std::filesystem::remove_all(dir_);
}

std::string TestLog::Text() const {
    // Read afresh on each call; a file that cannot be opened gives an empty text.
    std::ifstream in(dir_ / log_->fileName());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> TestLog::Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::size_t TestLog::CountOf(const std::string& text) const {
    std::size_t n = 0;
    // Counts lines, not occurrences: a line holding the text twice counts once.
    for (const auto& line : Lines())
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

int BindLoopback(httplib::Server& server) {
    // Shared with the callback, which the server keeps after this function has returned.
    auto fd = std::make_shared<int>(-1);
    server.set_socket_options([fd](int sock) {
        const int one = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        *fd = sock;
    });
    server.set_tcp_nodelay(true);  // headers and body go out in separate writes
    const int port = server.bind_to_any_port("127.0.0.1");
    if (*fd >= 0) ::listen(*fd, 512);  // a second listen() only deepens the queue
    return port;
}

// Splits before it decodes, so an escaped "&" or "=" stays inside its value. "a=1&b=x%20y+z&c"
// gives a with "1", b with "x y z" and c with an empty value; order and repeated names are kept.
std::vector<std::pair<std::string, std::string>> DecodeForm(const std::string& body) {
    const auto decode = [](std::string_view s) {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            // An escape cut off at the end, such as "%2", is copied as it stands.
            if (s[i] == '+') out += ' ';
            else if (s[i] == '%' && i + 2 < s.size()) {
                out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
                i += 2;
            } else out += s[i];
        }
        return out;
    };
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string_view rest = body;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view item = rest.substr(0, amp);
        const auto eq = item.find('=');
        pairs.emplace_back(decode(item.substr(0, eq)), eq == std::string_view::npos ? "" : decode(item.substr(eq + 1)));
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
    return pairs;
}

// The port was bound but never listened on, so a connection to it is refused as long as nothing
// else takes it.
int ClosedPort() {
    int port = 0;
    const int fd = ListenLoopback(port);
    ::close(fd);
    return port;
}

}  // namespace virerud::testing
