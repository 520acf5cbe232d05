#pragma once
// What the entry and exit flows keep of the back end's answers in the visit's record.

#include "backend/ApiRecords.hpp"
#include "lane/Transaction.hpp"

namespace virerud::control {

// Times, amounts, QRIS content, images, member and e-wallet data. An answer without a
// transaction id keeps the one the record has. The caller holds the record's lock.
void StoreRateAnswer(lane::TransactionData& record, const backend::ParkingRate& answer);

// Ticket id, plate, images and member name of a registered entry. The caller holds the lock.
void StoreGateInAnswer(lane::TransactionData& record, const backend::GateInResult& answer);

}  // namespace virerud::control
