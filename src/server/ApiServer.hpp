#pragma once
// The lane's own HTTP API. It holds no gate logic: each route decodes its request, logs it, calls
// its method of the LocalApi it serves, and turns the result into a JSON answer. Failures are
// answered with HTTP 200 and "status": false.

#include "server/LocalApi.hpp"
#include "common/Result.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace virerud::server {

class HttpServer;
struct Request;
struct Response;

// The answer of "/api/v1/gate/version", "/is-rollbackable" and "/rollback".
inline constexpr const char* kRollbackVersion = "1.30.0";
inline constexpr const char* kRollbackChangeLog = "Add error code handler for DUD (Idodu Dovuda Zoziv) Transaction";

class ApiServer {
public:
    ApiServer();
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    // The lane behind the routes; set before Listen. Without it every route answers as the
    // routes answer with nothing behind them.
    void Serve(LocalApi& api) { api_ = &api; }

    // With a token, every route but ping answers 401 unless the request carries
    // "Authorization: Bearer <token>". Empty (the default) leaves the API open. Set before Listen.
    void SetApiToken(std::string token) { apiToken_ = std::move(token); }

    // Serves on "host:port" (an empty host means every interface; port 0 picks a free port, see
    // BoundPort). Returns when serving stops, or at once when the address cannot be bound.
    // `listening` is called once the socket accepts connections.
    Result<> Listen(const std::string& address, const std::function<void()>& listening = {});
    // Ends a running Listen; connections in progress finish first.
    void Stop();
    bool IsRunning() const;
    // The port Listen bound to, 0 before that.
    int BoundPort() const;

private:
    void RegisterRoutes();
    bool Admit(const Request& req, Response& res) const;

    std::unique_ptr<HttpServer> app;
    LocalApi* api_ = nullptr;

    std::string apiToken_;  // never logged
};

// A server with every route registered and nothing behind them yet.
std::unique_ptr<ApiServer> NewApiServer();

}  // namespace virerud::server
