// Decides what the plate check of a vehicle on loop 1 keeps of the back end's answer, and when a
// ticket press, a card tap or a scanned code registers the entry: once per visit, the ticket and
// the card only after a recognised plate, the ticket printed before the barrier opens. At an
// exit gate the ticket button prints the receipt of a paid exit.

#include "control/Entry.hpp"

#include "backend/ApiTime.hpp"
#include "control/LaneState.hpp"
#include "control/TicketUrl.hpp"
#include "control/VisitAnswers.hpp"

namespace virerud::control {

using namespace std::chrono_literals;
using lane::State;

Entry::Entry(logger::LoggerSync& log, LaneState& lane, LaneSignals& signals, LaneDisplay& display,
             lane::LifeCycleTracking& tracking, AnswerWaits& waits, Printing& printing, TimerService& timers,
             Hooks hooks)
    : log_(log), lane_(lane), signals_(signals), display_(display), tracking_(tracking), waits_(waits),
      printing_(printing), timers_(timers), hooks_(std::move(hooks)) {}

void Entry::releaseGateInLater(std::uint64_t visit) {
    // Only for the visit that entered: a reset within the second has given the next vehicle its
    // own gate-in.
    timers_.Post(1s, [&flag = lane_.flag, visit](std::stop_token) {
        flag.with([&](lane::LaneData& d) {
            if (d.visitCount == visit) d.progress.gateInState = State::Done;
        });
    });
}

void Entry::CheckPlate() {
    const backend::Gate g = lane_.params.gate();
    const std::string now = backend::GetTimeStr();
    // The claim, the visit it is for and the check's start time are one step: a reset in between
    // would otherwise give the answer to the next visit.
    struct Started {
        std::uint64_t visit = 0;
        std::string plate;
        bool plateGivenBefore = false;
    };
    const std::optional<Started> started = lane_.flag.with([&](lane::LaneData& d) -> std::optional<Started> {
        if (!lane::ClaimIfReady(d.progress.checkLprState)) return std::nullopt;
        lane::TransactionData& record = d.visit.gate;
        record.InDateLocal = now;
        if (g.Kind() == backend::LaneKind::Entry) record.InDate = now;
        d.progress.lprChecked = true;
        return Started{d.visitCount, record.LicensePlate, record.LprDetected};
    });
    if (!started) {
        log_.Error("LPR has taken by another process");
        return;
    }
    const std::uint64_t visit = started->visit;
    const std::string& plate = started->plate;
    log_.Infof("in date local: %s", now);
    auto wait = waits_.Start();
    (void)display_.Wait({"Sedang membaca plat nomor kendaraan, mohon tunggu.", ""});

    auto answer = hooks_.checkPlate(backend::CheckLprRequest{g.GateID, g.Type, g.VehicleType, plate, now});
    const bool alertOwed = wait->Close(answer.error && answer.error->Unanswered());
    // A vehicle that backed off has usually ended its visit already; either way its answer goes.
    if (!signals_.Loop1()) {
        log_.Error("check LPR not valid because no vehicle detected");
        lane_.flag.GiveBackPlateCheck(visit);
        (void)display_.Standby();
        return;
    }
    if (lane_.flag.Visit() != visit) {
        log_.Warn("LPR check answer dropped: the lane was reset meanwhile");
        return;
    }
    if (alertOwed) waits_.ShowAlert();
    const backend::CheckLprResult& r = answer.value;
    enum class Stored { Answer, OfficerPlateKept, LaneReset };
    const Stored stored = lane_.flag.with([&](lane::LaneData& d) {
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
        log_.Warn("LPR check answer dropped: the lane was reset meanwhile");
        return;
    }
    if (stored == Stored::OfficerPlateKept) {
        log_.Info("plate set from mobile during the LPR check is kept");
        return;
    }
    if (r.lprDetected) tracking_.ReportStep(lane::TrackingStep::PlateRecognised, answer.error ? answer.error->text : std::string{});
    if (answer.error) hooks_.plateCheckRefused(*answer.error, visit);
}

void Entry::TicketButton() {
    if (!lane_.flag.GetTicketButtonState()) {
        log_.Warn("Ticket button disabled, skip");
        return;
    }
    const backend::Gate g = lane_.params.gate();
    if (g.Kind() == backend::LaneKind::Entry) {
        struct Press {
            bool succeeded = false;
            lane::TransactionData visit;
        };
        const Press press =
            lane_.flag.with([](const lane::LaneData& d) { return Press{d.progress.transactionSuccess, d.visit.gate}; });
        if (press.succeeded) {
            log_.Error("ticket already been printed");
            return;
        }
        const lane::TransactionData& visit = press.visit;
        if (!visit.LprDetected) {
            log_.Error("LPR not detected");
            return;
        }
        const std::string id = visit.TicketId.empty() ? visit.TransactionId : visit.TicketId;
        ticketGateIn({g.GateID, "ticket", "", g.VehicleType, visit.LprData, id, visit.LicensePlate, visit.InDateLocal});
    } else if (g.Kind() == backend::LaneKind::Exit) {
        // The receipt of a paid exit, claimed once in the step that sees it paid.
        enum class Receipt { Unpaid, Taken, Print };
        const Receipt receipt = lane_.flag.with([](lane::LaneData& d) {
            if (!d.progress.transactionSuccess) return Receipt::Unpaid;
            if (d.progress.printed) return Receipt::Taken;
            d.progress.printed = true;
            return Receipt::Print;
        });
        if (receipt == Receipt::Unpaid) return;
        if (receipt == Receipt::Taken) {
            log_.Error("ticket already been printed");
            return;
        }
        (void)printing_.PrintForVisit();
    }
}

void Entry::ticketGateIn(const backend::GateInRequest& req) {
    const std::optional<std::uint64_t> claimed = lane_.flag.with([](lane::LaneData& d) -> std::optional<std::uint64_t> {
        if (!lane::ClaimIfReady(d.progress.gateInState)) return std::nullopt;
        return d.visitCount;
    });
    if (!claimed) {
        log_.Error("gate in process is taken by another process");
        return;
    }
    (void)display_.Wait({"Transaksi sedang diproses. Mohon tunggu...", ""});
    auto answer = hooks_.registerEntry(req);
    if (answer.error) {
        hooks_.entryRefused(*answer.error);
        lane_.flag.SetGateInState(State::Ready);
        return;
    }
    const backend::GateInResult& r = answer.value;
    lane_.flag.withVisit([&](lane::TransactionData& visit) {
        visit.TransactionId = req.trxId;
        visit.TicketId = TrimTicketIDFromURL(r.ticketId);
        visit.TicketIdURL = r.ticketId;
        visit.LicensePlateImage = r.lpImage;
        visit.VehicleImage = r.vhImage;
        visit.FaceImage = r.fcImage;
        visit.LicensePlate = r.plateNumber;
        visit.MemberName = r.nameMember;
    });
    if (!printing_.PrintForVisit()) {
        lane_.flag.SetGateInState(State::Ready);
        return;
    }
    lane_.flag.SetPrintedStatus(true);
    hooks_.transactionSuccess();
    releaseGateInLater(*claimed);
}

void Entry::CardEntry(const std::string& cardType, const std::string& cardNumber, std::uint32_t balance) {
    if (!lane_.flag.GetNFCScannerState()) {
        log_.Warn("NFC detected card, but NFC is disabled");
        return;
    }
    log_.Infof("detected card type: %s | number: %s | balance: Rp %d \n", cardType, cardNumber, balance);
    // The entry is claimed with the visit it registers, in one step.
    enum class Claim { GateIn, Succeeded, Taken };
    struct Entering {
        Claim claim = Claim::Taken;
        lane::TransactionData visit;
        std::uint64_t count = 0;
    };
    const Entering entering = lane_.flag.with([](lane::LaneData& d) {
        if (d.progress.transactionSuccess) return Entering{Claim::Succeeded};
        if (!lane::ClaimIfReady(d.progress.gateInState)) return Entering{};
        return Entering{Claim::GateIn, d.visit.gate, d.visitCount};
    });
    if (entering.claim == Claim::Succeeded) {
        log_.Error("detected card number, but transaction already created");
        return;
    }
    if (entering.claim == Claim::Taken) {
        log_.Error("gate in process is taken by another process");
        return;
    }
    const lane::TransactionData& v = entering.visit;
    (void)display_.Wait({"Proses transaksi", ""});
    const backend::Gate g = lane_.params.gate();
    auto answer = hooks_.registerEntry(backend::GateInRequest{g.GateID, "paymentcard", cardNumber, g.VehicleType,
                                                              v.LprData, v.TransactionId, v.LicensePlate, v.InDateLocal});
    if (answer.error) {
        hooks_.entryRefused(*answer.error);
        lane_.flag.SetGateInState(State::Ready);
        return;
    }
    lane_.flag.withVisit([&](lane::TransactionData& visit) {
        StoreGateInAnswer(visit, answer.value);
    });
    hooks_.transactionSuccess();
    releaseGateInLater(entering.count);
}

void Entry::QrEntry(const std::string& text) {
    if (!signals_.Loop1()) return;
    // The claim and the visit it registers are one step.
    const std::optional<lane::TransactionData> claimed =
        lane_.flag.with([](lane::LaneData& d) -> std::optional<lane::TransactionData> {
            if (!lane::ClaimIfReady(d.progress.gateInState)) return std::nullopt;
            return d.visit.gate;
        });
    if (!claimed) {
        log_.Error("gate in process is taken by another process");
        return;
    }
    const lane::TransactionData& v = *claimed;
    const backend::Gate g = lane_.params.gate();
    // The entry registers the code as it was read; only the exit looks inside a ticket link.
    auto answer = hooks_.registerEntry(
        backend::GateInRequest{g.GateID, "ticket", text, g.VehicleType, v.LprData, v.TransactionId, v.LicensePlate, v.InDateLocal});
    log_.Info("QR sent");
    if (answer.error) {
        hooks_.entryRefused(*answer.error);
        lane_.flag.SetGateInState(State::Ready);
        return;
    }
    lane_.flag.withVisit([&](lane::TransactionData& visit) {
        StoreGateInAnswer(visit, answer.value);
    });
    hooks_.transactionSuccess();
    lane_.flag.SetGateInState(State::Done);
}

}  // namespace virerud::control
