/*
 * Runs the HTTP library's server over the pool and the stream. The library hands each accepted
 * socket to the pool, whose worker calls process_and_close_socket; that loops over the
 * connection's requests, marking the slot idle while it waits and busy while it answers. Refusals
 * made inside a request reach the same connection through ConnectionStream::Current(), where the
 * flag they set ends the loop. On a thread without a slot the socket is refused.
 */
#include "server/GuardedServer.hpp"

#include "backend/ApiLoggers.hpp"
#include "server/ParserPriming.hpp"

#include <fmt/format.h>

#include <charconv>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace virerud::server {

namespace {

long long SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The message goes into the JSON unescaped, so it must hold no quote or backslash. The header
// tells the peer, while the stream's flag is what ends the loop in process_and_close_socket.
void AnswerAndClose(httplib::Response& res, int status, const char* message) {
    res.status = status;
    res.set_header("Connection", "close");
    res.set_content(fmt::format(R"({{"status":false,"message":"{}"}})", message), "application/json; charset=utf-8");
    if (auto* stream = ConnectionStream::Current()) stream->CloseAfterAnswer();
}

}  // namespace

GuardedServer::GuardedServer(ServerLimits limits) : limits_(limits) {
    PrimeRequestParser();
    new_task_queue = [pool = limits_.pool] { return new ConnectionPool(pool); };
    set_payload_max_length(limits_.maxBodyBytes);
    // The library answers in two writes: without this each answer waits for a delayed ACK.
    set_tcp_nodelay(true);
    set_keep_alive_max_count(limits_.maxRequestsPerConnection);
}

bool GuardedServer::RefuseOverLimit(const httplib::Request& req, httplib::Response& res) const {
    const std::string encoding = req.get_header_value("Content-Encoding");
    if (!encoding.empty() && encoding != "identity") {
        // A compressed body could unpack to any size.
        AnswerAndClose(res, 415, "unsupported content encoding");
        return true;
    }
    // A chunked body declares no length; the stream's cap on the body bytes read bounds it
    // instead.
    if (!req.has_header("Content-Length")) return false;
    const std::string text = req.get_header_value("Content-Length");
    unsigned long long length = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    // The whole text must be a number: "12x" stops at the x, and an empty or overflowing one sets
    // ec, so all three get 400.
    if (ec != std::errc() || end != text.data() + text.size()) {
        AnswerAndClose(res, 400, "bad content length");
        return true;
    }
    if (length <= limits_.maxBodyBytes) return false;
    AnswerAndClose(res, 413, "request body too large");
    return true;
}

void GuardedServer::WidenBacklog() {
    // A second listen on a socket already listening only changes its backlog; before binding there
    // is no socket and nothing happens.
    if (const socket_t sock = svr_sock_; sock != INVALID_SOCKET) {
        ::listen(sock, SOMAXCONN);
        ::fcntl(sock, F_SETFD, FD_CLOEXEC);
    }
}

void MarkBodyTooLarge(httplib::Response& res) {
    const auto* stream = ConnectionStream::Current();
    if (stream == nullptr || !stream->BodyTooLarge()) return;
    res.status = 413;
    res.set_header("Connection", "close");
    res.set_content(R"({"status":false,"message":"request body too large"})", "application/json; charset=utf-8");
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
    // The library accepts without close-on-exec: set here, so that no command the controller
    // runs while this connection is open holds it (the spawn closes it too, in the meantime).
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
    ConnectionSlot* slot = ConnectionPool::CurrentSlot();
    if (slot == nullptr) {
        Refuse(sock);
        return false;
    }
    slot->Attach(sock);
    bool ok = false;
    {
        ConnectionStream stream(sock, limits_.stream);
        CurrentStreamScope current(stream);
        for (std::size_t left = limits_.maxRequestsPerConnection; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
            if (!slot->MarkIdle()) break;
            const bool ready = stream.AwaitRequest(limits_.idleTimeout);
            slot->MarkBusy();
            if (!ready) break;
            stream.BeginRequest();
            bool closed = false;
            // On the last permitted request the library is told to close, so its answer says so to
            // the peer.
            ok = process_request(stream, left == 1, closed, nullptr);
            if (!ok || closed || stream.Cut() || stream.ClosesAfterAnswer()) break;
        }
    }
    // Detached before the close: afterwards the number may belong to a new connection, which a
    // displacement would then shut down.
    slot->Detach();
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

void GuardedServer::Refuse(socket_t sock) {
    static constexpr char kAnswer[] =
        "HTTP/1.1 503 Service Unavailable\r\n"
        "Content-Type: application/json; charset=utf-8\r\n"
        "Content-Length: 40\r\n"
        "Connection: close\r\n"
        "\r\n"
        R"({"status":false,"message":"server busy"})";
    // Never waits: a peer that cannot take the answer at once just sees the connection close.
    (void)::send(sock, kAnswer, sizeof kAnswer - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    // One line per burst, not one per connection.
    const long long refused = refusedSinceLog_.fetch_add(1) + 1;
    const long long now = SteadyMs();
    long long last = lastRefusalLog_.load();
    // Only the thread that wins the exchange logs; subtracting just its own count keeps refusals
    // added meanwhile for the next line.
    if (now - last >= 10'000 && lastRefusalLog_.compare_exchange_strong(last, now)) {
        refusedSinceLog_.fetch_sub(refused);
        backend::ServerLogger().Warnf("refused %d connection(s): all %d workers busy", refused, limits_.pool.workers);
    }
}

}  // namespace virerud::server
