/*
 * Clears, copies and compares visit records, the last two through one shared field list.
 */
#include "lane/Transaction.hpp"

#include <tuple>
#include <utility>

namespace virerud::lane {

namespace {

// The fields that SameVisit looks at, in one tuple of references.
template <class T>
auto ComparedFields(T& t) {
    // A new visit field belongs here too, or CopyVisit leaves it stale and SameVisit misses its
    // change.
    return std::tie(t.TicketId, t.TransactionId, t.InDate, t.InDateLocal, t.OutDate, t.LicensePlate, t.QRIS,
                    t.CardType, t.CardNumber, t.CardBalance, t.LicensePlateImage, t.VehicleImage, t.FaceImage,
                    t.LprData, t.LprDetected, t.IsMember, t.IsMembership, t.TID, t.MID, t.Price, t.Fine,
                    t.PaymentMethod, t.TicketIdURL);
}

}  // namespace

void ResetRecord(TransactionData& record) {
    // Saved first, because assigning a fresh record empties every field.
    std::string tid = std::move(record.TID);
    std::string mid = std::move(record.MID);
    record = TransactionData{};
    record.TID = std::move(tid);
    record.MID = std::move(mid);
}

void CopyVisit(TransactionData& to, const TransactionData& from) {
    if (&to == &from) return;
    // Assigning to a tuple of references writes through to the record's own fields.
    ComparedFields(to) = ComparedFields(from);
    // Outside the list, so it is copied but never compared.
    to.MemberName = from.MemberName;
}

bool SameVisit(const TransactionData& a, const TransactionData& b) {
    return ComparedFields(a) == ComparedFields(b);
}

}  // namespace virerud::lane
