#pragma once
// The request records of the local API routes, their decoders and the one-line form in which a
// route logs what it received ("{open reason B1234 ...}": field values in declaration order).

#include "server/GatePropertyUpdate.hpp"
#include "common/Result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace virerud::server {

struct RequestImages {
    std::string LicensePlate;  // "license_plate"
    std::string Vehicle;       // "vehicle"
    std::string Face;          // "face"
};

struct SetGateStateRequest {
    std::string State;
    std::string Reason;
    std::string PlateNumber;
    std::string InDate;
    std::string OutDate;
    std::string MemberName;
    RequestImages Image;
};

struct SetLprRequest {
    std::string TransactionID;
    std::string PlateNumber;
    std::string LprData;
    double LprDetected = 0;
    double IsMember = 0;
    double IsMembership = 0;
    // Each number counts as true when greater than 0.
    bool PlateDetected() const { return LprDetected > 0; }
    bool Member() const { return IsMember > 0; }
    bool Membership() const { return IsMembership > 0; }
};

struct SetNfcRequest {
    std::int64_t Status = 0;
    std::string Raw;
    std::string CardType;
    std::string CardNumber;
};

struct NfcStatusRequest {
    std::int64_t Status = 0;
};

struct SetParkingRateRequest {
    std::string TransactionID;
    std::string ParkingRate;
    std::string AmountFine;
    std::string QrisValue;
    std::string InDate;
    std::string OutDate;
    std::string PlateNumber;
    std::string LprData;
    RequestImages Image;
    bool GenerateQris = false;
};

struct GetLogRequest {
    std::string DateSince;
    std::string HourSince;
    std::string DateUntil;
    std::string HourUntil;
    std::string Tag;
};

struct ResetTransactionRequest {
    std::string GateID;
};

struct LockStateRequest {
    std::string State;
};

struct FirmwareUpdateRequest {
    std::string OtaUrl;
};

struct CVLoopEventRequest {
    std::string LoopStatus;
    std::string LoopType;
};

struct CVLoopStateRequest {
    bool Loop1State = false;
    bool Loop2State = false;
};

struct UpdatePropertyRequest {
    std::string Type;
    std::int64_t LocationID = 0;
    GatePropertyUpdate Data;
};

struct VehicleLockCheckRequest {
    bool IsLock = false;
};

struct IntercomSignalingRequest {
    std::string Sdp;
};

Result<SetGateStateRequest> DecodeSetGateState(const nlohmann::json& body);
Result<SetLprRequest> DecodeSetLpr(const nlohmann::json& body);
Result<SetNfcRequest> DecodeSetNfc(const nlohmann::json& body);
Result<NfcStatusRequest> DecodeNfcStatus(const nlohmann::json& body);
Result<SetParkingRateRequest> DecodeSetParkingRate(const nlohmann::json& body);
Result<GetLogRequest> DecodeGetLog(const nlohmann::json& body);
Result<ResetTransactionRequest> DecodeResetTransaction(const nlohmann::json& body);
Result<LockStateRequest> DecodeLockState(const nlohmann::json& body);
Result<FirmwareUpdateRequest> DecodeFirmwareUpdate(const nlohmann::json& body);
Result<CVLoopEventRequest> DecodeCVLoopEvent(const nlohmann::json& body);
Result<CVLoopStateRequest> DecodeCVLoopState(const nlohmann::json& body);
Result<UpdatePropertyRequest> DecodeUpdateProperty(const nlohmann::json& body);
Result<VehicleLockCheckRequest> DecodeVehicleLockCheck(const nlohmann::json& body);
Result<IntercomSignalingRequest> DecodeIntercomSignaling(const nlohmann::json& body);

std::string LogForm(const SetGateStateRequest& r);
std::string LogForm(const SetLprRequest& r);
std::string LogForm(const SetNfcRequest& r);
std::string LogForm(const SetParkingRateRequest& r);
std::string LogForm(const GetLogRequest& r);
std::string LogForm(const CVLoopEventRequest& r);
std::string LogForm(const CVLoopStateRequest& r);
std::string LogForm(const VehicleLockCheckRequest& r);
// The update-property request written back as JSON.
std::string LogForm(const UpdatePropertyRequest& r);

// The largest amount the card reader can charge (four bytes on its line).
inline constexpr std::int64_t kMaxRupiah = 4'294'967'295;

// A decimal amount text ("12500.9") truncated toward zero to whole rupiah; an empty text is 0.
// Anything else that is not a finite amount from 0 to kMaxRupiah is refused: a garbage rate
// must never read as 0, the free exit. key names the field in the refusal.
Result<std::int64_t> RupiahFromText(const std::string& text, std::string_view key);

}  // namespace virerud::server
