// The entry lane: the plate check of a vehicle on loop 1, the ticket button and the ticket
// gate-in.

#include "control/Controller.hpp"

#include "display/ApiUI.hpp"
#include "control/TicketUrl.hpp"
#include "icons/Icons.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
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
    if (!flag.TryClaimCheckLpr()) {
        log.Error("LPR has taken by another process");
        return;
    }
    const std::uint64_t visit = flag.Visit();
    const backend::Gate g = gate();
    const std::string now = backend::GetTimeStr();
    std::string plate;
    bool plateGivenBefore = false;
    {
        std::scoped_lock lock(transaction);
        transaction.InDateLocal = now;
        if (g.Type == "in") transaction.InDate = now;
        plate = transaction.LicensePlate;
        plateGivenBefore = transaction.LprDetected;
    }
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
    {
        std::scoped_lock lock(transaction);
        // A plate the officer set while the check was under way is newer than its answer.
        if (transaction.LprDetected && !plateGivenBefore) {
            log.Info("plate set from mobile during the LPR check is kept");
            return;
        }
        transaction.LprDetected = r.lprDetected;
        transaction.LprData = r.lprData;
        transaction.TransactionId = r.trxId;
        transaction.IsMember = r.isMember;
        transaction.IsMembership = r.isMembership;
        transaction.LicensePlate = r.plateNumber;
        transaction.MemberName = r.nameMember;
        transaction.LicensePlateImage = r.lpImage;
        transaction.VehicleImage = r.vehicleImage;
        transaction.FaceImage = r.faceImage;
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
        {
            std::scoped_lock lock(transaction);
            date = transaction.InDateLocal;
            id = transaction.TicketId.empty() ? transaction.TransactionId : transaction.TicketId;
            lprData = transaction.LprData;
            plate = transaction.LicensePlate;
            detected = transaction.LprDetected;
        }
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
    {
        std::scoped_lock lock(transaction);
        transaction.TransactionId = trxId;
        transaction.TicketId = TrimTicketIDFromURL(r.ticketId);
        transaction.TicketIdURL = r.ticketId;
        transaction.LicensePlateImage = r.lpImage;
        transaction.VehicleImage = r.vhImage;
        transaction.FaceImage = r.fcImage;
        transaction.LicensePlate = r.plateNumber;
        transaction.MemberName = r.nameMember;
    }
    if (!printTicket()) {
        flag.SetGateInState(State::Ready);
        return;
    }
    flag.SetPrintedStatus(true);
    transactionSuccess();
    releaseGateInLater();
}

}  // namespace virerud::control
