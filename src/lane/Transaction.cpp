/*
 * Operations on the visit record, each done under its mutex; Copy and Compare go through the same
 * tuple of references, so a field added there joins both.
 */
#include "lane/Transaction.hpp"

#include <tuple>
#include <utility>

namespace virerud::lane {

namespace {

// The fields that Compare looks at, in one tuple of references.
template <class T>
auto ComparedFields(T& t) {
    return std::tie(t.TicketId, t.TransactionId, t.InDate, t.InDateLocal, t.OutDate, t.LicensePlate, t.QRIS,
                    t.CardType, t.CardNumber, t.CardBalance, t.LicensePlateImage, t.VehicleImage, t.FaceImage,
                    t.LprData, t.LprDetected, t.IsMember, t.IsMembership, t.TID, t.MID, t.Price, t.Fine,
                    t.PaymentMethod, t.TicketIdURL);
}

}  // namespace

void Transaction::Reset() {
    std::lock_guard lock(mu_);
    std::string tid = std::move(TID);
    std::string mid = std::move(MID);
    // Only the data part is assigned, so the mutex held here stays untouched. TID and MID had to
    // be moved out first because this line blanks them.
    static_cast<TransactionData&>(*this) = TransactionData{};
    TID = std::move(tid);
    MID = std::move(mid);
}

void Transaction::Copy(Transaction& other) {
    // Locking the same non-recursive mutex twice would be undefined, so a self-copy leaves first.
    if (&other == this) return;
    std::scoped_lock lock(mu_, other.mu_);
    ComparedFields(*this) = ComparedFields(other);
    // Copied but not compared: records that differ only here still count as equal.
    MemberName = other.MemberName;
}

bool Transaction::Compare(Transaction* other) {
    if (other == nullptr) return false;
    if (other == this) return true;
    std::scoped_lock lock(mu_, other->mu_);
    return ComparedFields(*this) == ComparedFields(*other);
}

bool Transaction::GetIsLprDetected() {
    std::lock_guard lock(mu_);
    return LprDetected;
}

TransactionData Transaction::Snapshot() {
    std::lock_guard lock(mu_);
    return static_cast<const TransactionData&>(*this);
}

}  // namespace virerud::lane
