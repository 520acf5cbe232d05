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

namespace {

constexpr const char* kAnswerDropped = "LPR check answer dropped: the lane was reset meanwhile";

}  // namespace

Entry::Entry(logger::LoggerSync& log, LaneState& lane, lane::Core& core, LaneSignals& signals, LaneDisplay& display,
             lane::LifeCycleTracking& tracking, AnswerWaits& waits, Printing& printing, backend::LaneBackend& backend,
             Outcomes outcomes)
    : log_(log), lane_(lane), core_(core), signals_(signals), display_(display), tracking_(tracking), waits_(waits),
      printing_(printing), backend_(backend), outcomes_(std::move(outcomes)) {}

void Entry::setGateInOfVisit(std::uint64_t visit, State state) {
    lane_.flag.with([&](lane::LaneData& d) {
        if (d.visitCount == visit) d.progress.gateInState = state;
    });
}

lane::Co<> Entry::holdGateIn(std::uint64_t visit) {
    // Only for the visit that entered: a reset within the second has given the next vehicle its
    // own gate-in.
    co_await core_.Sleep(1s);
    setGateInOfVisit(visit, State::Done);
}

lane::Co<> Entry::CheckPlate() {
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
        co_return;
    }
    const std::uint64_t visit = started->visit;
    log_.Infof("in date local: %s", now);
    auto wait = waits_.Start();
    (void)display_.Wait({"Sedang membaca plat nomor kendaraan, mohon tunggu.", ""});

    const backend::CheckLprRequest req{g.GateID, g.Type, g.VehicleType, started->plate, now};
    auto asked = co_await core_.Io([this, &req] { return backend_.CheckLPR(req); });
    if (!asked) log_.Error("lane I/O queue full, plate check not asked");
    const backend::WithError<backend::CheckLprResult> answer =
        asked ? std::move(*asked) : backend::WithError<backend::CheckLprResult>{{}, backend::NotAsked()};
    const bool alertOwed = wait->Close(answer.error && answer.error->Unanswered());
    // A vehicle that backed off has usually ended its visit already; either way its answer goes.
    if (!signals_.Loop1()) {
        log_.Error("check LPR not valid because no vehicle detected");
        lane_.flag.GiveBackPlateCheck(visit);
        (void)display_.Standby();
        co_return;
    }
    if (lane_.flag.Visit() != visit) {
        log_.Warn(kAnswerDropped);
        co_return;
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
        log_.Warn(kAnswerDropped);
        co_return;
    }
    if (stored == Stored::OfficerPlateKept) {
        log_.Info("plate set from mobile during the LPR check is kept");
        co_return;
    }
    if (r.lprDetected) tracking_.ReportStep(lane::TrackingStep::PlateRecognised, answer.error ? answer.error->text : std::string{});
    if (answer.error) {
        const backend::BackendError err = *answer.error;
        if (!co_await core_.Io([this, &err, &visit] { outcomes_.plateCheckRefused(err, visit); }))
            log_.Error("lane I/O queue full, plate check refusal not shown");
    }
}

lane::Co<> Entry::TicketButton() {
    if (!lane_.flag.GetTicketButtonState()) {
        log_.Warn("Ticket button disabled, skip");
        co_return;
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
            co_return;
        }
        const lane::TransactionData& visit = press.visit;
        if (!visit.LprDetected) {
            log_.Error("LPR not detected");
            co_return;
        }
        const std::string id = visit.TicketId.empty() ? visit.TransactionId : visit.TicketId;
        const backend::GateInRequest req{g.GateID,     "ticket", "", g.VehicleType, visit.LprData, id,
                                         visit.LicensePlate, visit.InDateLocal};
        co_await ticketGateIn(req);
    } else if (g.Kind() == backend::LaneKind::Exit) {
        // The receipt of a paid exit, claimed once in the step that sees it paid.
        enum class Receipt { Unpaid, Taken, Print };
        const Receipt receipt = lane_.flag.with([](lane::LaneData& d) {
            if (!d.progress.transactionSuccess) return Receipt::Unpaid;
            if (d.progress.printed) return Receipt::Taken;
            d.progress.printed = true;
            return Receipt::Print;
        });
        if (receipt == Receipt::Unpaid) co_return;
        if (receipt == Receipt::Taken) {
            log_.Error("ticket already been printed");
            co_return;
        }
        (void)co_await printing_.PrintForVisit();
    }
}

lane::Co<std::optional<backend::GateInResult>> Entry::registerEntry(backend::GateInRequest req, std::uint64_t visit,
                                                                    const char* sentLine) {
    auto asked = co_await core_.Io([this, &req] { return backend_.GateIn(req); });
    if (!asked) log_.Error("lane I/O queue full, gate in not asked");
    const backend::WithError<backend::GateInResult> answer =
        asked ? std::move(*asked) : backend::WithError<backend::GateInResult>{{}, backend::NotAsked()};
    if (sentLine) log_.Info(sentLine);
    // The vehicle it was for has gone: its entry opens no barrier for the next one.
    if (lane_.flag.Visit() != visit) {
        log_.Warn("gate in answer dropped: the lane was reset meanwhile");
        co_return std::nullopt;
    }
    if (answer.error) {
        const backend::BackendError err = *answer.error;
        if (!co_await core_.Io([this, &err] { outcomes_.entryRefused(err); }))
            log_.Error("lane I/O queue full, gate in refusal not shown");
        setGateInOfVisit(visit, State::Ready);
        co_return std::nullopt;
    }
    co_return answer.value;
}

lane::Co<> Entry::ticketGateIn(backend::GateInRequest req) {
    const std::optional<std::uint64_t> claimed = lane_.flag.with([](lane::LaneData& d) -> std::optional<std::uint64_t> {
        if (!lane::ClaimIfReady(d.progress.gateInState)) return std::nullopt;
        return d.visitCount;
    });
    if (!claimed) {
        log_.Error("gate in process is taken by another process");
        co_return;
    }
    const std::uint64_t visit = *claimed;
    (void)display_.Wait({"Transaksi sedang diproses. Mohon tunggu...", ""});
    const std::optional<backend::GateInResult> entered = co_await registerEntry(req, visit);
    if (!entered) co_return;
    const backend::GateInResult& r = *entered;
    lane_.flag.withVisit([&](lane::TransactionData& record) {
        record.TransactionId = req.trxId;
        record.TicketId = TrimTicketIDFromURL(r.ticketId);
        record.TicketIdURL = r.ticketId;
        record.LicensePlateImage = r.lpImage;
        record.VehicleImage = r.vhImage;
        record.FaceImage = r.fcImage;
        record.LicensePlate = r.plateNumber;
        record.MemberName = r.nameMember;
    });
    const Result<> printed = co_await printing_.PrintForVisit();
    if (!printed) {
        setGateInOfVisit(visit, State::Ready);
        co_return;
    }
    if (lane_.flag.Visit() != visit) {
        log_.Warn("gate in answer dropped: the lane was reset meanwhile");
        co_return;
    }
    lane_.flag.SetPrintedStatus(true);
    outcomes_.transactionSuccess();
    (void)core_.Spawn(holdGateIn(visit));
}

lane::Co<> Entry::CardEntry(std::string cardType, std::string cardNumber, std::uint32_t balance) {
    if (!lane_.flag.GetNFCScannerState()) {
        log_.Warn("NFC detected card, but NFC is disabled");
        co_return;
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
        co_return;
    }
    if (entering.claim == Claim::Taken) {
        log_.Error("gate in process is taken by another process");
        co_return;
    }
    const lane::TransactionData& v = entering.visit;
    (void)display_.Wait({"Proses transaksi", ""});
    const backend::Gate g = lane_.params.gate();
    const backend::GateInRequest req{g.GateID,        "paymentcard",  cardNumber,     g.VehicleType,
                                     v.LprData,       v.TransactionId, v.LicensePlate, v.InDateLocal};
    const std::optional<backend::GateInResult> entered = co_await registerEntry(req, entering.count);
    if (!entered) co_return;
    lane_.flag.withVisit([&](lane::TransactionData& record) { StoreGateInAnswer(record, *entered); });
    outcomes_.transactionSuccess();
    (void)core_.Spawn(holdGateIn(entering.count));
}

lane::Co<> Entry::QrEntry(std::string text) {
    if (!signals_.Loop1()) co_return;
    // The claim and the visit it registers are one step.
    struct Claimed {
        lane::TransactionData visit;
        std::uint64_t count = 0;
    };
    const std::optional<Claimed> claimed = lane_.flag.with([](lane::LaneData& d) -> std::optional<Claimed> {
        if (!lane::ClaimIfReady(d.progress.gateInState)) return std::nullopt;
        return Claimed{d.visit.gate, d.visitCount};
    });
    if (!claimed) {
        log_.Error("gate in process is taken by another process");
        co_return;
    }
    const lane::TransactionData& v = claimed->visit;
    const backend::Gate g = lane_.params.gate();
    // The entry registers the code as it was read; only the exit looks inside a ticket link.
    const backend::GateInRequest req{g.GateID,  "ticket",        text,           g.VehicleType,
                                     v.LprData, v.TransactionId, v.LicensePlate, v.InDateLocal};
    const std::optional<backend::GateInResult> entered = co_await registerEntry(req, claimed->count, "QR sent");
    if (!entered) co_return;
    lane_.flag.withVisit([&](lane::TransactionData& record) { StoreGateInAnswer(record, *entered); });
    outcomes_.transactionSuccess();
    (void)core_.Spawn(holdGateIn(claimed->count));
}

}  // namespace virerud::control
