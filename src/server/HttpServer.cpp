#include "server/HttpServer.hpp"

#include "backend/ApiLoggers.hpp"
#include "server/HttpRouting.hpp"

#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace virerud::server {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();
// How long Stop waits for answers under way once no worker runs any more.
constexpr auto kDrainWait = std::chrono::seconds(2);
// Room in the library's own limit for connections shut down and not yet closed by it.
constexpr unsigned kClosingRoom = 64;

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// One open connection as the deadline watch sees it.
struct Connection {
    int fd = -1;
    std::atomic<std::int64_t> deadline{kNoDeadline};  // steady clock, ms; none while answering
    std::atomic<bool> inRequest{false};               // from its request line to its answer
    bool leaving = false;  // shut down to make room, not yet closed; guarded by the server's mutex
};

struct RouteEntry {
    Method method;
    std::string path;
    HttpServer::Handler handler;
    RunOn where;
};

// One request from its head to its answer.
struct Exchange {
    Connection* connection = nullptr;
    Request request;
    std::size_t reserved = 0;  // bytes of the body budget
    bool dispatched = false;
    std::optional<Response> answer;  // a worker's, written before the connection resumes
};

enum class Verdict { Accept, Refuse, TooLarge };

Connection* ConnectionOf(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Connection*>(info->socket_context) : nullptr;
}

MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
    static_cast<Headers*>(cls)->emplace_back(key ? key : "", value ? value : "");
    return MHD_YES;
}

std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> Values(const Request& r, std::string_view name) {
    std::vector<std::string_view> out;
    for (const auto& [key, value] : r.headers)
        if (EqualNoCase(key, name)) out.push_back(Trimmed(value));
    return out;
}

void Refusal(Response& res, int status, const char* message) {
    res.status = status;
    res.SetContent(PlainAnswer(false, message).dump(), "application/json; charset=utf-8");
}

// A connection beyond the limit when every other has a request under way.
const std::string& BusyAnswer() {
    static const std::string answer = [] {
        const std::string body = PlainAnswer(false, "server busy").dump();
        return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }();
    return answer;
}

// The library cannot answer once a body is under way, and names 413 differently from what the
// peers know: the refusal of an oversized body is written here, in one write that never waits,
// before the connection is closed.
const std::string& TooLargeAnswer() {
    static const std::string answer = [] {
        const std::string body = PlainAnswer(false, "request body too large").dump();
        return "HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }();
    return answer;
}

void RaiseDescriptorLimit(rlim_t wanted) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= wanted) return;
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, lim.rlim_max);
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

struct HttpServer::Impl {
    explicit Impl(HttpLimits l) : limits(l), workers(l.workers) {}

    HttpLimits limits;
    std::vector<RouteEntry> routes;  // fixed before Listen
    Admission admit;
    TaskGroup workers;
    MHD_Daemon* daemon = nullptr;
    std::atomic<int> port{0};
    std::atomic<bool> running{false};
    std::atomic<std::size_t> bodyBytes{0};
    std::atomic<std::size_t> exchanges{0};
    std::atomic<bool> draining{false};

    std::mutex mutex;  // guards connections, leaving and stopping; the watch waits on it
    std::condition_variable wake;
    std::unordered_set<Connection*> connections;
    std::size_t leaving = 0;  // of connections, those shut down to make room
    bool stopping = false;
    std::atomic<long long> refusedSinceLog{0};
    std::atomic<std::int64_t> lastRefusalLog{0};
    // The watch's next look at the deadlines; an earlier deadline wakes it.
    std::atomic<std::int64_t> plannedWake{kNoDeadline};

    std::int64_t DeadlineFromNow() const { return NowMs() + limits.requestDeadline.count(); }

    void SetDeadline(Connection& c, std::int64_t at) {
        c.deadline.store(at);
        if (at < plannedWake.load()) {
            std::lock_guard lock(mutex);
            wake.notify_one();
        }
    }

    // Closes the connections whose request is late, until Stop. A connection is only shut down
    // while it is listed, and the library unlists it before closing its descriptor, so the
    // descriptor cannot be another connection's.
    void Watch() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            plannedWake.store(kNoDeadline);  // deadlines set during the scan wake the next one
            const std::int64_t now = NowMs();
            std::int64_t next = kNoDeadline;
            for (Connection* c : connections) {
                if (c->leaving) continue;
                const std::int64_t due = c->deadline.load();
                if (due <= now) Leave(*c);
                else next = std::min(next, due);
            }
            plannedWake.store(next);
            if (next == kNoDeadline) {
                wake.wait(lock);
            } else {
                wake.wait_until(lock, Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::milliseconds(next))));
            }
        }
    }

    // Under mutex, with a newcomer over the limit: shuts down the connection that has waited
    // longest for its next request, so that an idle crowd gives way to new clients. False when
    // every other connection has a request under way.
    bool MakeRoom(const Connection& newcomer) {
        Connection* oldest = nullptr;
        for (Connection* c : connections) {
            if (c == &newcomer || c->leaving || c->inRequest.load()) continue;
            if (!oldest || c->deadline.load() < oldest->deadline.load()) oldest = c;
        }
        if (oldest == nullptr) return false;
        Leave(*oldest);
        return true;
    }

    void Leave(Connection& c) {
        MarkLeaving(c);
        ::shutdown(c.fd, SHUT_RDWR);
    }

    void MarkLeaving(Connection& c) {
        c.leaving = true;
        ++leaving;
        c.deadline.store(kNoDeadline);
    }

    // A newcomer refused for want of room or while stopping, on its own thread: for want of
    // room one log line per burst, not one per connection.
    void Refuse(Connection& newcomer, bool forRoom) {
        const std::string& answer = BusyAnswer();
        (void)::send(newcomer.fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        ::shutdown(newcomer.fd, SHUT_RDWR);
        if (!forRoom) return;
        const long long refused = refusedSinceLog.fetch_add(1) + 1;
        const std::int64_t now = NowMs();
        std::int64_t last = lastRefusalLog.load();
        if (now - last >= 10'000 && lastRefusalLog.compare_exchange_strong(last, now)) {
            refusedSinceLog.fetch_sub(refused);
            backend::ServerLogger().Warnf("refused %d connection(s): all %d connections busy", refused,
                                          limits.connectionLimit);
        }
    }

    void ExchangeEnded() {
        if (exchanges.fetch_sub(1) == 1 && draining.load()) {
            std::lock_guard lock(mutex);
            wake.notify_all();
        }
    }

    const RouteEntry* Find(const Request& r) const {
        Method method;
        if (r.method == "GET" || r.method == "HEAD") method = Method::Get;
        else if (r.method == "POST") method = Method::Post;
        else return nullptr;
        for (const RouteEntry& route : routes)
            if (route.method == method && PathMatches(r.path, route.path)) return &route;
        return nullptr;
    }

    static void Run(const RouteEntry& route, const Request& req, Response& res) {
        try {
            route.handler(req, res);
        } catch (const std::exception& e) {
            res = {};
            res.status = 500;
            res.SetContent(e.what(), "text/plain; charset=utf-8");
        } catch (...) {
            res = {};
            res.status = 500;
            res.SetContent("internal error", "text/plain; charset=utf-8");
        }
    }

    static MHD_Result Queue(MHD_Connection* c, Response& res) {
        auto* body = new std::string(std::move(res.body));
        MHD_Response* r = MHD_create_response_from_buffer_with_free_callback_cls(
            body->size(), body->data(), [](void* p) { delete static_cast<std::string*>(p); }, body);
        if (r == nullptr) {
            delete body;
            return MHD_NO;
        }
        if (!res.contentType.empty()) MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, res.contentType.c_str());
        for (const auto& [name, value] : res.headers) MHD_add_response_header(r, name.c_str(), value.c_str());
        const MHD_Result queued = MHD_queue_response(c, static_cast<unsigned>(res.status), r);
        MHD_destroy_response(r);
        return queued;
    }

    // The rules a head must pass before its body is read.
    Verdict Check(Exchange& e, Response& res) {
        const Request& r = e.request;
        const auto lengths = Values(r, MHD_HTTP_HEADER_CONTENT_LENGTH);
        const auto codings = Values(r, MHD_HTTP_HEADER_TRANSFER_ENCODING);
        if (!lengths.empty() && !codings.empty()) {
            // Read one way, the bytes the other way covers would be served as the next request.
            Refusal(res, 400, "conflicting content length and transfer encoding");
            return Verdict::Refuse;
        }
        if (!codings.empty() && (codings.size() > 1 || !EqualNoCase(codings.front(), "chunked"))) {
            Refusal(res, 501, "unsupported transfer encoding");
            return Verdict::Refuse;
        }
        if (std::ranges::any_of(lengths, [&](std::string_view v) { return v != lengths.front(); })) {
            Refusal(res, 400, "bad content length");
            return Verdict::Refuse;
        }
        const std::string encoding = r.Header(MHD_HTTP_HEADER_CONTENT_ENCODING);
        if (!encoding.empty() && !EqualNoCase(Trimmed(encoding), "identity")) {
            // A compressed body could unpack to any size.
            Refusal(res, 415, "unsupported content encoding");
            return Verdict::Refuse;
        }
        std::uint64_t declared = 0;
        if (!lengths.empty()) {
            // The library has checked the number already; one too large for it is refused by it.
            const std::string_view text = lengths.front();
            std::from_chars(text.data(), text.data() + text.size(), declared);
        }
        if (declared > limits.maxBodyBytes) return Verdict::TooLarge;
        if (admit && !admit(r, res)) return Verdict::Refuse;
        const std::size_t wanted = codings.empty() ? static_cast<std::size_t>(declared) : limits.maxBodyBytes;
        if (wanted > 0) {
            if (bodyBytes.fetch_add(wanted) + wanted > limits.bodyBudgetBytes) {
                bodyBytes.fetch_sub(wanted);
                Refusal(res, 503, "server busy");
                return Verdict::Refuse;
            }
            e.reserved = wanted;
        }
        return Verdict::Accept;
    }

    MHD_Result RefuseTooLarge(const Exchange& e) {
        const std::string& answer = TooLargeAnswer();
        if (e.connection) (void)::send(e.connection->fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        return MHD_NO;  // the library closes the connection
    }

    MHD_Result Begin(MHD_Connection* c, const char* url, const char* method, void** slot) {
        auto* e = new Exchange;
        *slot = e;
        exchanges.fetch_add(1);
        e->connection = ConnectionOf(c);
        e->request.method = method ? method : "";
        e->request.path = url ? url : "";
        MHD_get_connection_values(c, MHD_HEADER_KIND, &CollectHeader, &e->request.headers);
        if (e->connection) SetDeadline(*e->connection, DeadlineFromNow());  // now for the body
        Response refusal;
        switch (Check(*e, refusal)) {
        case Verdict::Accept: return MHD_YES;
        case Verdict::TooLarge: return RefuseTooLarge(*e);
        case Verdict::Refuse: break;
        }
        // Answered before its body: the library reads none of it and closes the connection after.
        return Queue(c, refusal);
    }

    MHD_Result Receive(Exchange& e, const char* data, std::size_t* size) {
        if (e.request.body.size() + *size > limits.maxBodyBytes) return RefuseTooLarge(e);
        e.request.body.append(data, *size);
        *size = 0;
        return MHD_YES;
    }

    // Once the answer is queued the body is no longer needed: its share of the budget is free
    // before the peer can see the answer and send the next request.
    void ReleaseBody(Exchange& e) {
        std::string().swap(e.request.body);
        bodyBytes.fetch_sub(e.reserved);
        e.reserved = 0;
    }

    MHD_Result Answer(MHD_Connection* c, Exchange& e, Response& res) {
        const MHD_Result queued = Queue(c, res);
        ReleaseBody(e);
        return queued;
    }

    MHD_Result Finish(MHD_Connection* c, Exchange& e) {
        if (e.answer) return Answer(c, e, *e.answer);
        if (e.dispatched) return MHD_YES;
        // Answering: a peer that stops reading is left to the inactivity timeout.
        if (e.connection) e.connection->deadline.store(kNoDeadline);
        const RouteEntry* route = Find(e.request);
        if (route == nullptr || route->where == RunOn::IoThread) {
            Response res;
            if (route) Run(*route, e.request, res);
            else AnswerNotFound(res);
            return Answer(c, e, res);
        }
        e.dispatched = true;
        MHD_suspend_connection(c);
        workers.Start([c, &e, route] {
            Response res;
            Run(*route, e.request, res);
            e.answer = std::move(res);
            MHD_resume_connection(c);
        });
        return MHD_YES;
    }

    static MHD_Result OnRequest(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                                const char* data, std::size_t* size, void** slot) {
        auto& self = *static_cast<Impl*>(cls);
        auto* e = static_cast<Exchange*>(*slot);
        if (e == nullptr) return self.Begin(c, url, method, slot);
        if (*size != 0) return self.Receive(*e, data, size);
        return self.Finish(c, *e);
    }

    static void OnCompleted(void* cls, MHD_Connection* c, void** slot, MHD_RequestTerminationCode how) {
        auto& self = *static_cast<Impl*>(cls);
        if (auto* e = static_cast<Exchange*>(*slot)) {
            *slot = nullptr;
            self.bodyBytes.fetch_sub(e->reserved);
            delete e;
            self.ExchangeEnded();
        }
        Connection* conn = ConnectionOf(c);
        if (conn == nullptr) return;
        conn->inRequest.store(false);
        // The next request's head has its time from now.
        if (how == MHD_REQUEST_TERMINATED_COMPLETED_OK) self.SetDeadline(*conn, self.DeadlineFromNow());
    }

    static void* OnRequestLine(void*, const char*, MHD_Connection* c) {
        if (Connection* conn = ConnectionOf(c)) conn->inRequest.store(true);
        return nullptr;  // the request's own state starts with its head
    }

    static void OnConnection(void* cls, MHD_Connection* c, void** context, MHD_ConnectionNotificationCode code) {
        auto& self = *static_cast<Impl*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto* conn = new Connection;
            const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
            conn->fd = info ? info->connect_fd : -1;
            *context = conn;
            bool room = true;
            bool stopping = false;
            {
                std::lock_guard lock(self.mutex);
                self.connections.insert(conn);
                if (self.stopping) {
                    room = false;
                } else if (self.connections.size() - self.leaving > self.limits.connectionLimit) {
                    room = self.MakeRoom(*conn);
                }
                if (!room) self.MarkLeaving(*conn);
                stopping = self.stopping;
            }
            if (!room) self.Refuse(*conn, !stopping);
            else self.SetDeadline(*conn, self.DeadlineFromNow());
            return;
        }
        auto* conn = static_cast<Connection*>(*context);
        if (conn == nullptr) return;
        {
            std::lock_guard lock(self.mutex);
            self.connections.erase(conn);
            if (conn->leaving) --self.leaving;
        }
        *context = nullptr;
        delete conn;
    }

    unsigned IoThreads() const {
        if (limits.ioThreads > 0) return limits.ioThreads;
        return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    }

    Result<> Serve(const sockaddr* address, bool ipv6, const std::function<void()>& listening) {
        RaiseDescriptorLimit(limits.connectionLimit + 256);
        const unsigned threads = IoThreads();
        unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
        if (ipv6) flags |= MHD_USE_IPv6;
        std::vector<MHD_OptionItem> options{
            {MHD_OPTION_SOCK_ADDR, 0, const_cast<sockaddr*>(address)},
            {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(limits.connectionLimit + kClosingRoom), nullptr},
            {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(limits.connectionMemory), nullptr},
            {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(limits.idleTimeout.count()), nullptr},
            {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&OnCompleted), this},
            {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&OnConnection), this},
            {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&OnRequestLine), this},
        };
        if (threads > 1) options.push_back({MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(threads), nullptr});
        options.push_back({MHD_OPTION_END, 0, nullptr});
        daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &OnRequest, this, MHD_OPTION_ARRAY, options.data(),
                                  MHD_OPTION_END);
        if (daemon == nullptr) return Fail("cannot bind");
        if (const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT))
            port.store(info->port);
        running.store(true);
        if (listening) listening();
        Watch();
        running.store(false);

        // Not quiesced: the library's quiesce races its own threads over the listening socket
        // (0.9.75). Newcomers from now on are refused instead, see OnConnection.
        // Every suspended connection is resumed by its worker; the library must see none left.
        workers.StopAndJoin();
        draining.store(true);
        {
            std::unique_lock lock(mutex);
            wake.wait_for(lock, kDrainWait, [&] { return exchanges.load() == 0; });
        }
        MHD_stop_daemon(daemon);
        daemon = nullptr;
        return {};
    }
};

HttpServer::HttpServer(HttpLimits limits) : impl_(std::make_unique<Impl>(limits)) {}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Route(Method method, std::string_view path, Handler handler, RunOn where) {
    impl_->routes.push_back({method, std::string(path), std::move(handler), where});
}

void HttpServer::SetAdmission(Admission admit) { impl_->admit = std::move(admit); }

Result<> HttpServer::Listen(const std::string& host, int port, const std::function<void()>& listening) {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopping) return {};
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found) != 0 || !found)
        return Fail("cannot resolve " + host);
    sockaddr_storage address{};
    std::memcpy(&address, found->ai_addr, std::min<std::size_t>(found->ai_addrlen, sizeof address));
    const bool ipv6 = found->ai_family == AF_INET6;
    ::freeaddrinfo(found);
    return impl_->Serve(reinterpret_cast<const sockaddr*>(&address), ipv6, listening);
}

void HttpServer::Stop() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
}

bool HttpServer::IsRunning() const { return impl_->running.load(); }

int HttpServer::BoundPort() const { return impl_->port.load(); }

const HttpLimits& HttpServer::Limits() const { return impl_->limits; }

}  // namespace virerud::server
