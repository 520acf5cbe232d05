#pragma once
// The lane's own HTTP API. It holds no gate logic: each route decodes its request, logs it, calls
// one handler slot that the controller fills before Listen, and turns the slot's result into a
// JSON answer. Failures of a slot are answered with HTTP 200 and "status": false.

#include "server/GatePropertyUpdate.hpp"
#include "common/Result.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace virerud::server {

class HttpServer;
struct Request;
struct Response;

struct GatePositionState {
    std::string Position;   // "opening", "opened", "closing", "closed"
    std::string LockState;  // "lock" or "unlock"
};

struct RollbackVersions {
    std::string Version;
    std::string ChangeLog;
};

struct VirerudVersions {
    std::string GateID;
    std::string Location;
    std::string VirerudVersion;
    std::string OtaVirerudVersion;
    std::string FeVersion;
    std::string OtaFeVersion;
};

using Text = const std::string&;

using SetGateStateHandler =
    std::function<Result<>(Text gateId, Text state, Text reason, Text plate, Text inDate, Text outDate,
                           Text memberName, Text plateImage, Text vehicleImage, Text faceImage)>;
using SetLprStateHandler = std::function<Result<>(Text transactionId, Text plate, Text lprData, bool lprDetected,
                                                  bool isMember, bool isMembership)>;
using SetNFCHandler = std::function<Result<>(std::int64_t status, Text raw, Text cardType, Text cardNumber)>;
using SetParkingRateHandler =
    std::function<Result<>(std::int64_t rate, std::int64_t fine, Text qrisValue, Text inDate, Text outDate, Text plate,
                           Text lprData, Text plateImage, Text vehicleImage, Text faceImage, Text transactionId,
                           bool generateQris)>;
using ResetTransactionHandler = std::function<Result<>(Text gateId)>;
using UpdateNFCStatusHandler = std::function<Result<>(std::int64_t status)>;
using GetLogHandler =
    std::function<Result<std::string>(Text dateSince, Text hourSince, Text dateUntil, Text hourUntil, Text tag)>;
using SetLockGateHandler = std::function<Result<>(Text state)>;
using RestartServiceHandler = std::function<Result<>()>;
using GetStateHandler = std::function<Result<GatePositionState>()>;
using FirmwareUpdateHandler = std::function<Result<std::string>(Text versionFileUrl)>;
using IsRollbackableHandler = std::function<Result<bool>()>;
using RollbackHandler = std::function<Result<RollbackVersions>()>;
using CVLoopEventHandler = std::function<Result<>(Text loopStatus, Text loopType)>;
using CVLoopStateHandler = std::function<Result<>(bool loop1State, bool loop2State)>;
using UpdatePropertyHandler = std::function<Result<std::int64_t>(std::int64_t locationId, const GatePropertyUpdate&)>;
using VehicleLockCheckHandler = std::function<Result<>(bool isLocked)>;
using IntercomEventHandler = std::function<Result<std::string>(Text offerBase64)>;
using GetVirerudVersionHandler = std::function<Result<VirerudVersions>()>;

// The answer of "/api/v1/gate/version", "/is-rollbackable" and "/rollback".
inline constexpr const char* kRollbackVersion = "1.30.0";
inline constexpr const char* kRollbackChangeLog = "Add error code handler for DUD (Idodu Dovuda Zoziv) Transaction";

class ApiServer {
public:
    ApiServer();
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    void OnSetGateState(SetGateStateHandler h) { onSetGateStateHandler = std::move(h); }
    void OnSetLprState(SetLprStateHandler h) { onSetLprStateHandler = std::move(h); }
    void OnSetNFCState(SetNFCHandler h) { onSetNFCHandler = std::move(h); }
    void OnSetParkingRateState(SetParkingRateHandler h) { onSetParkingRateHandler = std::move(h); }
    void OnResetTransactionHandlerState(ResetTransactionHandler h) { onResetTransactionHandler = std::move(h); }
    void OnUpdateNFCStatusState(UpdateNFCStatusHandler h) { onUpdateNFCStatusHandler = std::move(h); }
    void OnGetLogHandlerState(GetLogHandler h) { onGetLogHandler = std::move(h); }
    void OnSetLockGateState(SetLockGateHandler h) { onSetLockGate = std::move(h); }
    void OnSetRestartServiceState(RestartServiceHandler h) { onRestartService = std::move(h); }
    void OnGetGateStateState(GetStateHandler h) { onGetStateHandler = std::move(h); }
    void OnFirmwareUpdateState(FirmwareUpdateHandler h) { onFirmwareUpdateHandler = std::move(h); }
    void OnIsRollbackableState(IsRollbackableHandler h) { onIsRollbackableHandler = std::move(h); }
    void OnRollbackState(RollbackHandler h) { onRollbackHandler = std::move(h); }
    void OnCVLoopEvent(CVLoopEventHandler h) { onCVLoopEventHandler = std::move(h); }
    void OnCVLoopState(CVLoopStateHandler h) { onCVLoopStateHandler = std::move(h); }
    void OnUpdateProperty(UpdatePropertyHandler h) { onUpdatePropertyHandler = std::move(h); }
    void OnVehicleLockCheck(VehicleLockCheckHandler h) { onVehicleLockCheckHandler = std::move(h); }
    void OnIntercomEvent(IntercomEventHandler h) { onIntercomEventHandler = std::move(h); }
    void OnGetVirerudVersion(GetVirerudVersionHandler h) { onGetVirerudVersionHandler = std::move(h); }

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
    SetGateStateHandler onSetGateStateHandler;
    SetLprStateHandler onSetLprStateHandler;
    SetNFCHandler onSetNFCHandler;
    SetParkingRateHandler onSetParkingRateHandler;
    ResetTransactionHandler onResetTransactionHandler;
    UpdateNFCStatusHandler onUpdateNFCStatusHandler;
    GetLogHandler onGetLogHandler;
    SetLockGateHandler onSetLockGate;
    RestartServiceHandler onRestartService;
    GetStateHandler onGetStateHandler;
    FirmwareUpdateHandler onFirmwareUpdateHandler;
    IsRollbackableHandler onIsRollbackableHandler;
    RollbackHandler onRollbackHandler;
    CVLoopEventHandler onCVLoopEventHandler;
    CVLoopStateHandler onCVLoopStateHandler;
    UpdatePropertyHandler onUpdatePropertyHandler;
    VehicleLockCheckHandler onVehicleLockCheckHandler;
    IntercomEventHandler onIntercomEventHandler;
    GetVirerudVersionHandler onGetVirerudVersionHandler;

    std::string apiToken_;  // never logged
};

// A server with every route registered and every slot empty.
std::unique_ptr<ApiServer> NewApiServer();

}  // namespace virerud::server
