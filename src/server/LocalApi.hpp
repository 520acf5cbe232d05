#pragma once
// What the local API's routes ask of the lane: one method per route, taking the route's decoded
// request. The server decodes, logs and answers; whoever implements this decides.

#include "server/GatePropertyUpdate.hpp"
#include "server/Requests.hpp"
#include "common/Result.hpp"

#include <cstdint>
#include <string>

namespace virerud::server {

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

// The rate and fine of a set_parking_rate request in whole rupiah, checked by the route.
struct ParkingRateAmounts {
    std::int64_t Rate = 0;
    std::int64_t Fine = 0;
};

class LocalApi {
public:
    virtual ~LocalApi() = default;

    virtual Result<> SetGateState(const SetGateStateRequest& request) = 0;
    virtual Result<> SetLpr(const SetLprRequest& request) = 0;
    virtual Result<> SetNfc(const SetNfcRequest& request) = 0;
    virtual Result<> SetNfcStatus(const NfcStatusRequest& request) = 0;
    virtual Result<> SetParkingRate(const SetParkingRateRequest& request, ParkingRateAmounts amounts) = 0;
    // The request's times and tag are checked first (CheckLogRequest).
    virtual Result<std::string> GetLog(const GetLogRequest& request) = 0;
    virtual Result<> ResetTransaction(const ResetTransactionRequest& request) = 0;
    virtual Result<> SetLockState(const LockStateRequest& request) = 0;
    virtual Result<> RestartService() = 0;
    virtual Result<GatePositionState> GetGateState() = 0;
    // The whole download and install, before the answer; the address is checked first.
    virtual Result<std::string> FirmwareUpdate(const FirmwareUpdateRequest& request) = 0;
    virtual Result<bool> IsRollbackable() = 0;
    virtual Result<RollbackVersions> Rollback() = 0;
    virtual Result<> CvLoopEvent(const CVLoopEventRequest& request) = 0;
    virtual Result<> CvLoopState(const CVLoopStateRequest& request) = 0;
    // The number of fields changed.
    virtual Result<std::int64_t> UpdateProperty(const UpdatePropertyRequest& request) = 0;
    virtual Result<> VehicleLockCheck(const VehicleLockCheckRequest& request) = 0;
    // The operator's offer in, the answer out (base64 SDP).
    virtual Result<std::string> IntercomSignaling(const IntercomSignalingRequest& request) = 0;
    virtual Result<VirerudVersions> GetVirerudVersion() = 0;
};

}  // namespace virerud::server
