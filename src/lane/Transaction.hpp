#pragma once
// The visit of the vehicle now at the gate. One mutex guards the record; flows that read or
// change several fields hold it around the whole change (std::scoped_lock works on the record
// itself), and never while they call the back end or the display.

#include <cstdint>
#include <mutex>
#include <string>

namespace virerud::lane {

// The plain fields, in order. Copyable, so a flow can take a consistent snapshot and work on it
// without the lock.
struct TransactionData {
    std::string TicketId;
    std::string TransactionId;
    std::string InDate;
    std::string InDateLocal;
    std::string OutDate;
    std::string LicensePlate;
    std::int64_t Price = 0;
    std::int64_t Fine = 0;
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

// The fields are public: callers hold the record's lock (lock()/unlock(), or std::scoped_lock on
// the record) while they touch more than one of them. The operations below take the lock
// themselves, so they must not be called while the caller holds it.
class Transaction : public TransactionData {
public:
    Transaction() = default;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void lock() { mu_.lock(); }
    void unlock() { mu_.unlock(); }
    bool try_lock() { return mu_.try_lock(); }

    // Clears every field except TID and MID, which hold the card reader's identifiers for the
    // life of the process.
    void Reset();

    // Copies the visit's fields of other into this record; EWalletBalance and EWalletType stay.
    // Both records are locked together (deadlock-free whatever the order of two opposite calls).
    void Copy(Transaction& other);

    // True when other is present and every visit field except MemberName, EWalletBalance and
    // EWalletType is equal. Locks both records.
    bool Compare(Transaction* other);

    bool GetIsLprDetected();

    // All fields at one moment.
    TransactionData Snapshot();

private:
    std::mutex mu_;
};

}  // namespace virerud::lane
