#pragma once
// Arguments and results of the back-end operations.

#include "backend/ApiTime.hpp"
#include "backend/BackendError.hpp"
#include "common/Result.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace virerud::backend {

// Some refusals still carry values the caller uses (the rate of a refused exit, the ticket of an
// entry without a plate), so these results hold both.
template <class T>
struct WithError {
    T value{};
    std::optional<BackendError> error;

    bool ok() const { return !error.has_value(); }
};

struct ApiClientConfig {
    std::string BaseUrl;         // scheme, host, optional port; no trailing slash
    std::int64_t Timeout = 0;    // seconds for one whole exchange
    std::string Username;
    std::string Password;        // never logged
    std::int64_t RenewRate = 0;  // seconds between logins; 0 or less: never
};

struct CheckLprRequest {
    std::string gateId;
    std::string gateType;  // "in" or "out"
    std::string vehicleType;
    std::string plateNumber;
    std::string date;
};

struct CheckLprResult {
    std::string trxId;
    std::string plateNumber;
    std::string lprData;
    bool lprDetected = false;
    bool isMember = false;
    bool isMembership = false;
    std::string nameMember;
    std::string lpImage;
    std::string vehicleImage;
    std::string faceImage;
};

struct GateInRequest {
    std::string gateId;
    std::string credType;  // "paymentcard" or "ticket"
    std::string credData;
    std::string vehicleType;
    std::string lprData;
    std::string trxId;
    std::string plateNumber;
    std::string date;
};

struct GateInResult {
    std::string ticketId;
    std::string plateNumber;
    std::string lpImage;
    std::string vhImage;
    std::string fcImage;
    bool cardBalStatus = false;
    std::string nameMember;
};

struct CancelGateInRequest {
    std::string trxId;
    std::string gateId;
};

struct ParkingRateRequest {
    std::string gateId;
    std::string ticketId;
    std::int64_t cardBal = 0;
    std::string plateNumber;
    std::string lprData;
    std::string date;
};

struct ParkingRate {
    std::string lp;
    DateTime ti;  // entry
    DateTime to;  // exit
    std::int64_t pr = 0;
    std::int64_t fine = 0;
    std::int64_t eWalletBalance = 0;
    std::string qris;
    std::string trxId;
    std::string lpImage;
    std::string vehicleImage;
    std::string faceImage;
    std::string eWalletType;
    std::string nameMember;
};

struct GateOutRequest {
    std::string gateId;
    std::string trxId;
    std::string settlement;  // the card reader's settlement record
    std::string paymentcardType;
    std::string paymentcardNumber;
    std::string plateNumber;
    std::string date;
    std::string qr;
};

struct HelpRequest {
    std::string gateId;
    std::string type;
    std::string title;    // left out when empty
    std::string message;  // left out when empty
    std::string lpr;
    std::string ticketId;
    std::string trxId;
    std::string date;
};

}  // namespace virerud::backend
