#pragma once
// The record of one visit: identifiers from the back end, plate and images, times, amounts,
// card and payment data. A plain value; the lane state (lane/Lane.hpp) keeps the visit's records
// under its lock.

#include "lane/Rupiah.hpp"

#include <cstdint>
#include <string>

namespace virerud::lane {

struct TransactionData {
    std::string TicketId;
    std::string TransactionId;
    std::string InDate;
    std::string InDateLocal;
    std::string OutDate;
    std::string LicensePlate;
    Rupiah Price;
    Rupiah Fine;
    std::string QRIS;
    std::string CardType;
    std::string CardNumber;
    std::uint32_t CardBalance = 0;
    std::string LicensePlateImage;
    std::string VehicleImage;
    std::string FaceImage;
    std::string LprData;
    bool LprDetected = false;
    bool IsMember = false;
    bool IsMembership = false;
    std::string TID;
    std::string MID;
    std::string PaymentMethod;
    std::string MemberName;
    std::int64_t EWalletBalance = 0;
    std::string EWalletType;
    std::string TicketIdURL;

    bool operator==(const TransactionData&) const = default;
};

// Clears every field except TID and MID, which hold the card reader's identifiers for the life
// of the process.
void ResetRecord(TransactionData& record);

// Copies the visit's fields of from into to; EWalletBalance and EWalletType stay.
void CopyVisit(TransactionData& to, const TransactionData& from);

// True when every visit field except MemberName, EWalletBalance and EWalletType is equal.
bool SameVisit(const TransactionData& a, const TransactionData& b);

}  // namespace virerud::lane
