#include "server/ApiServer.hpp"

#include "backend/ApiLoggers.hpp"
#include "server/ApiToken.hpp"
#include "server/HttpRouting.hpp"
#include "server/HttpServer.hpp"

#include <charconv>

namespace virerud::server {

namespace {

struct ListenAddress {
    std::string host;
    int port = 0;
};

Result<ListenAddress> ParseListenAddress(const std::string& address) {
    // The last colon splits host and port, so "[::1]:8080" gives "[::1]" and "8080"; the brackets
    // are then removed to leave "::1". ":8080" leaves an empty host.
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) return Fail("invalid listen address \"" + address + "\": missing port");
    ListenAddress out;
    out.host = address.substr(0, colon);
    if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
        out.host = out.host.substr(1, out.host.size() - 2);
    if (out.host.empty()) out.host = "0.0.0.0";
    const std::string port = address.substr(colon + 1);
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
    // from_chars stops quietly at the first non-digit: "80a" yields 80, and only the end check
    // refuses it. "70000" fits an int and fails on the range.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || out.port < 0 || out.port > 65535)
        return Fail("invalid listen address \"" + address + "\": bad port");
    return out;
}

}  // namespace

ApiServer::ApiServer() : app(std::make_unique<HttpServer>()) {
    app->SetAdmission([this](const Request& req, Response& res) { return Admit(req, res); });
    RegisterRoutes();
}

ApiServer::~ApiServer() { Stop(); }

bool ApiServer::Admit(const Request& req, Response& res) const {
    if (apiToken_.empty()) return true;
    // Liveness stays open: monitors poll it without credentials.
    if (PathMatches(req.path, "/api/v1/gate/ping")) return true;
    if (BearerTokenMatches(req.Header("Authorization"), apiToken_)) return true;
    // The decoded path may hold anything; the log gets a short, printable form of it.
    std::string shown = req.path.substr(0, 200);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
    backend::ServerLogger().Warnf("refused %s %s: missing or wrong API token", req.method, shown);
    res.status = 401;
    res.SetHeader("WWW-Authenticate", "Bearer");
    res.SetContent(PlainAnswer(false, "unauthorized").dump(), "application/json; charset=utf-8");
    return false;
}

std::unique_ptr<ApiServer> NewApiServer() { return std::make_unique<ApiServer>(); }

Result<> ApiServer::Listen(const std::string& address, const std::function<void()>& listening) {
    auto where = ParseListenAddress(address);
    if (!where) return std::unexpected(where.error());
    if (!app->Listen(where->host, where->port, listening)) return Fail("cannot listen on " + address);
    return {};
}

void ApiServer::Stop() {
    if (app) app->Stop();
}

bool ApiServer::IsRunning() const { return app && app->IsRunning(); }

int ApiServer::BoundPort() const { return app ? app->BoundPort() : 0; }

}  // namespace virerud::server
