// The entry lane: the plate check of a vehicle on loop 1, the ticket button and the ticket
// gate-in.

#include "control/Controller.hpp"

#include "display/ApiUI.hpp"
#include "control/TicketUrl.hpp"
#include "icons/Icons.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <optional>
#include <thread>

namespace virerud::control {

using namespace std::chrono_literals;
using lane::State;

std::shared_ptr<AnswerWait> Controller::startAnswerWait() {
    auto wait = std::make_shared<AnswerWait>(std::chrono::seconds(std::max<std::int64_t>(1, serverTimeoutTime.load())));
    wait->SetAlerts(timers_.Every(wait->Period(), [this, weak = std::weak_ptr<AnswerWait>(wait)](std::stop_token) {
        const auto w = weak.lock();
        if (!w || !w->ClaimAlert()) return false;
        showWaitAlert();
        return true;
    }));
    return wait;
}

// A gate-in stays claimed for a second after its success, so a second press or tap in that
// time finds it taken.
void Controller::releaseGateInLater() {
    timers_.Post(1s, [this](std::stop_token) { flag.SetGateInState(State::Done); });
}

void Controller::showWaitAlert() {
    showAlert("Silakan tekan tombol bantuan untuk memanggil petugas", "911", icons::TekanTombolBantuan());
}

void Controller::checkLPR() {
    const backend::Gate g = gate();
    const std::string now = backend::GetTimeStr();
    // The claim, the visit it is for and the check's start time are one step: a reset in between
    // would otherwise give the answer to the next visit.
    struct Started {
        std::uint64_t visit = 0;
        std::string plate;
        bool plateGivenBefore = false;
    };
    const std::optional<Started> started = flag.with([&](lane::LaneData& d) -> std::optional<Started> {
        if (!lane::ClaimIfReady(d.progress.checkLprState)) return std::nullopt;
        lane::TransactionData& record = d.visit.gate;
        record.InDateLocal = now;
        if (g.Type == "in") record.InDate = now;
        return Started{d.visitCount, record.LicensePlate, record.LprDetected};
    });
    if (!started) {
        log.Error("LPR has taken by another process");
        return;
    }
    const std::uint64_t visit = started->visit;
    const std::string& plate = started->plate;
    log.Infof("in date local: %s", now);
    auto wait = startAnswerWait();
    flag.SetLPRCheckedStatus(true);
    (void)ui->Wait("Sedang membaca plat nomor kendaraan, mohon tunggu.", "");

    auto answer = apiClient->CheckLPR(backend::CheckLprRequest{g.GateID, g.Type, g.VehicleType, plate, now});
    const bool alertOwed = wait->Close(answer.error && answer.error->Unanswered());
    if (flag.Visit() != visit) {
        log.Warn("LPR check answer dropped: the lane was reset meanwhile");
        return;
    }

    if (!signals_.Loop1()) {
        log.Error("check LPR not valid because no vehicle detected");
        flag.SetLPRCheckedStatus(false);
        flag.SetCheckLprState(State::Ready);
        (void)ui->Standby();
        return;
    }
    if (alertOwed) showWaitAlert();
    const backend::CheckLprResult& r = answer.value;
    enum class Stored { Answer, OfficerPlateKept, LaneReset };
    const Stored stored = flag.with([&](lane::LaneData& d) {
        if (d.visitCount != visit) return Stored::LaneReset;
        lane::TransactionData& record = d.visit.gate;
        // A plate the officer set while the check was under way is newer than its answer.
        if (record.LprDetected && !started->plateGivenBefore) return Stored::OfficerPlateKept;
        record.LprDetected = r.lprDetected;
        record.LprData = r.lprData;
        record.TransactionId = r.trxId;
        record.IsMember = r.isMember;
        record.IsMembership = r.isMembership;
        record.LicensePlate = r.plateNumber;
        record.MemberName = r.nameMember;
        record.LicensePlateImage = r.lpImage;
        record.VehicleImage = r.vehicleImage;
        record.FaceImage = r.faceImage;
        return Stored::Answer;
    });
    if (stored == Stored::LaneReset) {
        log.Warn("LPR check answer dropped: the lane was reset meanwhile");
        return;
    }
    if (stored == Stored::OfficerPlateKept) {
        log.Info("plate set from mobile during the LPR check is kept");
        return;
    }
    if (r.lprDetected) tracking.ReportStep(lane::TrackingStep::PlateRecognised, answer.error ? answer.error->text : std::string{});
    if (answer.error) alerts_->PlateCheckRefused(*answer.error, visit);
}

void Controller::ticketButtonHandler() {
    if (!flag.GetTicketButtonState()) {
        log.Warn("Ticket button disabled, skip");
        return;
    }
    const backend::Gate g = gate();
    if (g.Type == "in") {
        if (flag.GetTransactionStatus()) {
            log.Error("ticket already been printed");
            return;
        }
        std::string date, id, lprData, plate;
        bool detected = false;
        flag.withVisit([&](lane::TransactionData& visit) {
            date = visit.InDateLocal;
            id = visit.TicketId.empty() ? visit.TransactionId : visit.TicketId;
            lprData = visit.LprData;
            plate = visit.LicensePlate;
            detected = visit.LprDetected;
        });
        if (!detected) {
            log.Error("LPR not detected");
            return;
        }
        ticketGateIn(g.GateID, g.VehicleType, lprData, id, plate, date);
    } else if (g.Type == "out" && flag.GetTransactionStatus()) {
        if (!flag.TryClaimPrint()) {
            log.Error("ticket already been printed");
            return;
        }
        (void)printTicket();
    }
}

void Controller::ticketGateIn(const std::string& gateId, const std::string& vehicleType, const std::string& lprData,
                              const std::string& trxId, const std::string& plate, const std::string& date) {
    if (!flag.TryClaimGateIn()) {
        log.Error("gate in process is taken by another process");
        return;
    }
    (void)ui->Wait("Transaksi sedang diproses. Mohon tunggu...", "");
    auto answer = apiClient->GateIn(backend::GateInRequest{gateId, "ticket", "", vehicleType, lprData, trxId, plate, date});
    if (answer.error) {
        alerts_->GateInRefused(*answer.error);
        flag.SetGateInState(State::Ready);
        return;
    }
    const backend::GateInResult& r = answer.value;
    flag.withVisit([&](lane::TransactionData& visit) {
        visit.TransactionId = trxId;
        visit.TicketId = TrimTicketIDFromURL(r.ticketId);
        visit.TicketIdURL = r.ticketId;
        visit.LicensePlateImage = r.lpImage;
        visit.VehicleImage = r.vhImage;
        visit.FaceImage = r.fcImage;
        visit.LicensePlate = r.plateNumber;
        visit.MemberName = r.nameMember;
    });
    if (!printTicket()) {
        flag.SetGateInState(State::Ready);
        return;
    }
    flag.SetPrintedStatus(true);
    completion_->TransactionSuccess();
    releaseGateInLater();
}

}  // namespace virerud::control
