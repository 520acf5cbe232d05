#include "server/ApiServer.hpp"

#include "backend/ApiLoggers.hpp"
#include "server/ApiToken.hpp"
#include "server/HttpRouting.hpp"
#include "server/GuardedServer.hpp"

#include <httplib.h>

#include <charconv>


namespace virerud::server {

namespace {

struct ListenAddress {
    std::string host;
    int port = 0;
};

Result<ListenAddress> ParseListenAddress(const std::string& address) {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) return Fail("invalid listen address \"" + address + "\": missing port");
    ListenAddress out;
    out.host = address.substr(0, colon);
    if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
        out.host = out.host.substr(1, out.host.size() - 2);
    if (out.host.empty()) out.host = "0.0.0.0";
    const std::string port = address.substr(colon + 1);
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || out.port < 0 || out.port > 65535)
        return Fail("invalid listen address \"" + address + "\": bad port");
    return out;
}

}  // namespace

ApiServer::ApiServer() : app(std::make_unique<GuardedServer>()) {
    PrepareServer(*app, [this](const httplib::Request& req, httplib::Response& res) { return Admit(req, res); });
    RegisterRoutes();
}

ApiServer::~ApiServer() { Stop(); }

bool ApiServer::Admit(const httplib::Request& req, httplib::Response& res) const {
    if (app->RefuseOverLimit(req, res)) return false;
    if (apiToken_.empty()) return true;
    // Liveness stays open: monitors poll it without credentials.
    if (PathIs(req.path, "/api/v1/gate/ping")) return true;
    if (BearerTokenMatches(req.get_header_value("Authorization"), apiToken_)) return true;
    // The decoded path may hold anything; the log gets a short, printable form of it.
    std::string shown = req.path.substr(0, 200);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
    backend::ServerLogger().Warnf("refused %s %s: missing or wrong API token", req.method, shown);
    res.status = 401;
    res.set_header("WWW-Authenticate", "Bearer");
    res.set_content(PlainAnswer(false, "unauthorized").dump(), "application/json; charset=utf-8");
    // Its body, if any, was never read: the connection cannot carry another request.
    res.set_header("Connection", "close");
    if (auto* stream = ConnectionStream::Current()) stream->CloseAfterAnswer();
    return false;
}

std::unique_ptr<ApiServer> NewApiServer() { return std::make_unique<ApiServer>(); }

Result<> ApiServer::Listen(const std::string& address, const std::function<void()>& listening) {
    auto where = ParseListenAddress(address);
    if (!where) return std::unexpected(where.error());
    int port = where->port;
    if (port == 0) {
        port = app->bind_to_any_port(where->host);
        if (port < 0) return Fail("cannot listen on " + address);
    } else if (!app->bind_to_port(where->host, port)) {
        return Fail("cannot listen on " + address);
    }
    boundPort_.store(port);
    app->WidenBacklog();
    if (listening) listening();
    if (!app->listen_after_bind()) return Fail("serving on " + address + " ended");
    return {};
}

void ApiServer::Stop() {
    if (app) app->stop();
}

bool ApiServer::IsRunning() const { return app && app->is_running(); }

}  // namespace virerud::server
