#include "control/VisitAnswers.hpp"

#include "backend/ApiTime.hpp"

namespace virerud::control {

void StoreRateAnswer(lane::TransactionData& record, const backend::ParkingRate& r) {
    record.InDate = backend::FormatTimeStr(r.ti);
    record.OutDate = backend::FormatTimeStr(r.to);
    record.Price = lane::Rupiah(r.pr);
    record.Fine = lane::Rupiah(r.fine);
    if (!r.trxId.empty()) record.TransactionId = r.trxId;
    record.QRIS = r.qris;
    record.LicensePlateImage = r.lpImage;
    record.VehicleImage = r.vehicleImage;
    record.FaceImage = r.faceImage;
    record.EWalletBalance = r.eWalletBalance;
    record.MemberName = r.nameMember;
    record.EWalletType = r.eWalletType;
}

// An empty plate or image in the answer clears what the record held.
void StoreGateInAnswer(lane::TransactionData& record, const backend::GateInResult& answer) {
    record.TicketId = answer.ticketId;
    record.LicensePlateImage = answer.lpImage;
    record.VehicleImage = answer.vhImage;
    record.FaceImage = answer.fcImage;
    record.LicensePlate = answer.plateNumber;
    record.MemberName = answer.nameMember;
}

}  // namespace virerud::control
