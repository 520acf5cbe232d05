// Decides how an exit is paid once its visit is known: what a rate answer shows (the payment
// screen with QRIS and the card ready, a free exit, or the follow-up of a refusal), which rate
// refusals end the query and which let the exit go on, how a scanned ticket asks for the rate,
// and when the attendant's cash code lets the vehicle out. A card read at the exit asks for the
// rate the same way, and what follows each charge of it is decided here too (CardDeduct.cpp).

#include "control/ExitPayment.hpp"

#include "control/LaneState.hpp"
#include "control/TicketUrl.hpp"
#include "control/Utilities.hpp"
#include "control/VisitAnswers.hpp"
#include "lib/logger/GoFormat.hpp"
#include "payment/Amount.hpp"

#include <optional>

namespace virerud::control {

using lane::State;
using logger::Sprintf;

namespace {

constexpr std::string_view kCashPrefix = "QRCASH";

bool IsCashCode(const std::string& text) { return text.size() > 5 && text.starts_with(kCashPrefix); }

}  // namespace

ExitPayment::ExitPayment(logger::LoggerSync& log, LaneState& lane, lane::Core& core, LaneSignals& signals,
                         LaneDisplay& display, backend::LaneBackend& backend, CardSession& card, AnswerWaits& waits,
                         Qris& qris, CardCharges& charges, HelpDesk& help, Hooks hooks)
    : log_(log), lane_(lane), core_(core), signals_(signals), display_(display), backend_(backend), card_(card),
      waits_(waits), qris_(qris), charges_(charges), help_(help), hooks_(std::move(hooks)) {}

void ExitPayment::showPayment(const std::string& message, const PaymentScreen& screen) {
    (void)display_.Payment(PaymentValuesOf(message, screen));
}

lane::Co<backend::WithError<backend::ParkingRate>> ExitPayment::askRate(backend::ParkingRateRequest req) {
    const AnswerWaitGuard wait{waits_.Start()};
    auto answer = co_await core_.Io([this, &req] { return backend_.CheckParkingRates(req); });
    if (!answer) {
        log_.Error("lane I/O queue full, parking rate not asked");
        answer.emplace();
        answer->error = backend::BackendError::NoAnswer("911", false);
    }
    if (wait.wait->Close(answer->error && answer->error->Unanswered())) waits_.ShowAlert();
    co_return std::move(*answer);
}

lane::Co<> ExitPayment::CardRead(std::string cardType, std::string cardNumber, std::uint32_t balance) {
    if (!lane_.flag.GetEmoneyScannerState()) {
        log_.Warn("STI out detected card, but STI is disabled");
        co_return;
    }
    const backend::Gate g = lane_.params.gate();
    // The rate query is claimed with the plate it asks with, in one step; without a plate there
    // is no claim.
    enum class Claim { Query, AlreadyChecked, NoPlate };
    struct Asked {
        Claim claim = Claim::NoPlate;
        std::string date, lprData, plate;
        std::uint64_t visit = 0;
    };
    const Asked asked = lane_.flag.with([](lane::LaneData& d) {
        const lane::TransactionData& visit = d.visit.gate;
        if (!visit.LprDetected) return Asked{};
        if (lane::ClaimRateQuery(d.progress) == lane::RateClaim::AlreadyChecked) return Asked{Claim::AlreadyChecked};
        return Asked{Claim::Query, visit.InDateLocal, visit.LprData, visit.LicensePlate, d.visitCount};
    });
    if (asked.claim != Claim::Query) {
        log_.Error(asked.claim == Claim::NoPlate ? "pre-paid card detected, but LPR not detected"
                                                 : "pre-paid card detected, but has already checked parking rate");
        card_.ReadAgain();
        co_return;
    }
    (void)display_.Wait(
        {Sprintf("Memproses biaya parkir\nNOPOLtransactionId: %s\nID: %s", asked.plate, cardNumber), ""});
    // Named, not a braced temporary in the co_await: g++ 12 would destroy that one twice.
    const backend::ParkingRateRequest req{g.GateID,    cardNumber,     static_cast<std::int64_t>(balance),
                                          asked.plate, asked.lprData, asked.date};
    auto answer = co_await askRate(req);
    RefuseUnchargeableRate(answer);
    const backend::ParkingRate& r = answer.value;
    log_.Info("transaction id from check parking rate: " + r.trxId);
    // The answer is for the visit that asked; a vehicle that came after a reset must not get it.
    if (!keepRateAnswerOfVisit(asked.visit, r.trxId, &cardNumber)) co_return;
    if (answer.error && !IdentifyRateRefusal(*answer.error, r.lp, cardNumber)) {
        log_.Error("check parking rate failed");
        card_.Read();
        lane_.flag.GiveBackRateQuery(asked.visit);
        co_return;
    }
    const std::optional<lane::TransactionData> snapshot =
        lane_.flag.with([&](lane::LaneData& d) -> std::optional<lane::TransactionData> {
            if (d.visitCount != asked.visit) return std::nullopt;
            d.progress.checkParkingRateState = State::Done;
            lane::TransactionData& visit = d.visit.gate;
            visit.CardNumber = cardNumber;
            visit.CardType = cardType;
            visit.TicketId = cardNumber;
            visit.CardBalance = balance;
            StoreRateAnswer(visit, r);
            return visit;
        });
    if (!snapshot) {
        log_.Warn("parking rate answer dropped: the lane was reset meanwhile");
        co_return;
    }
    co_await PresentRate(answer.error, r, *snapshot);
}

bool ExitPayment::keepRateAnswerOfVisit(std::uint64_t visit, const std::string& trxId, const std::string* ticketId) {
    const bool sameVisit = lane_.flag.with([&](lane::LaneData& d) {
        if (d.visitCount != visit) return false;
        if (!trxId.empty()) {
            if (ticketId) d.visit.gate.TicketId = *ticketId;
            d.visit.gate.TransactionId = trxId;
        }
        return true;
    });
    if (!sameVisit) log_.Warn("parking rate answer dropped: the lane was reset meanwhile");
    return sameVisit;
}

void ExitPayment::RefuseUnchargeableRate(backend::WithError<backend::ParkingRate>& answer) {
    if (answer.error) return;
    const backend::ParkingRate& r = answer.value;
    if (auto amount = payment::ChargeAmount(r.pr, r.fine); !amount) {
        // Handled like an unreadable rate: the driver is never shown, nor charged, a wrapped sum.
        log_.Errorf("Check parking rate failed 2: rate %d plus fine %d: %s", r.pr, r.fine,
                    payment::AmountErrorText(amount.error()));
        answer.value = backend::ParkingRate{};
        answer.error = backend::BackendError::Unreadable("912");
    }
}

lane::Co<> ExitPayment::PresentRate(std::optional<backend::BackendError> error, backend::ParkingRate r,
                                    lane::TransactionData snapshot) {
    if (error) {
        log_.Error("Check parking rate failed");
        co_await followRateRefusal(*error);
        co_return;
    }
    // An answer without a plate keeps the one the record has.
    if (!r.lp.empty()) snapshot.LicensePlate = r.lp;
    RateShown shown{std::move(snapshot)};
    co_await ShowRate(std::move(shown));
}

lane::Co<> ExitPayment::ShowRate(RateShown shown) {
    const lane::TransactionData& visit = shown.visit;
    if ((visit.Price + visit.Fine).IsZero()) {
        if (!shown.operatorRate) {
            auto free = hooks_.exitIfFree(0);
            co_await std::move(free);
            co_return;
        }
        co_await operatorFreeExit(std::move(shown.visit));
        co_return;
    }
    const PaymentScreen screen = MakePaymentScreen(visit, log_);
    qris_.GenerateIfMissing(screen);
    showPayment(kCardOrQrisMessage, screen);
    qris_.StartStatusPoll(visit.TransactionId);
    card_.Charge({.afterOperatorRate = shown.operatorRate});
}

lane::Co<> ExitPayment::operatorFreeExit(lane::TransactionData d) {
    (void)display_.Payment({.message = "Transaksi sudah dibayar",
                            .licensePlate = d.LicensePlate,
                            .timeIn = d.InDate,
                            .timeOut = d.OutDate,
                            .duration = getDuration(d.InDate, d.OutDate, log_),
                            .price = formatRupiah(d.Price),
                            .fine = formatRupiah(d.Fine),
                            .qris = "unavailable",
                            .qrisMessage = "QRIS Tidak tersedia",
                            .totalPrice = formatRupiah(d.Price + d.Fine)});
    backend::GateOutRequest req;
    req.gateId = lane_.params.gate().GateID;
    req.trxId = d.TransactionId;
    req.paymentcardType = d.CardType;
    req.paymentcardNumber = d.CardNumber;
    req.plateNumber = d.LicensePlate;
    req.date = d.InDateLocal;
    ExitSteps steps;
    auto reporting = hooks_.reportExit(std::move(req), std::move(steps));
    const ExitReport report = co_await std::move(reporting);
    if (report.end == ExitEnd::Failed) log_.Errorf("free exit not reported: %v", report.answer.error->text);
}

lane::Co<> ExitPayment::ScannedCode(std::string text) {
    const std::string ticketId = TrimTicketIDFromURL(text);
    if (!signals_.Loop1()) {
        log_.Error("QR detected, but no vehicle detected");
        co_return;
    }
    // What the code may do follows from the visit's progress, and the rate query is claimed with
    // the plate it asks with, in one step; without a plate there is no claim.
    enum class Claim { Query, Taken, NoPlate, RateKnown, RatePending };
    struct Asked {
        Claim claim = Claim::Taken;
        std::string date, lprData, plate;
        std::uint64_t visit = 0;
    };
    const Asked asked = lane_.flag.with([](lane::LaneData& d) {
        const lane::Progress& p = d.progress;
        if (p.rateChecked) return Asked{p.checkParkingRateState == State::Done ? Claim::RateKnown : Claim::RatePending};
        if (p.checkParkingRateState != State::Ready) return Asked{};
        const lane::TransactionData& visit = d.visit.gate;
        if (!visit.LprDetected) return Asked{Claim::NoPlate};
        d.progress.checkParkingRateState = State::Processing;
        return Asked{Claim::Query, visit.InDateLocal, visit.LprData, visit.LicensePlate, d.visitCount};
    });
    if (asked.claim == Claim::RateKnown || asked.claim == Claim::RatePending) {
        log_.Error("QR detected, parking rate has checked");
        if (!IsCashCode(text)) co_return;
        // A rate check still waiting for its answer has no amount the cash could have paid.
        if (asked.claim == Claim::RatePending) {
            log_.Error("QRCASH refused: parking rate is not known yet");
            co_return;
        }
        log_.Warn("QRCASH detected. cash payment method is used");
        co_await cashExit(text);
        co_return;
    }
    if (asked.claim == Claim::Taken) {
        log_.Error("QR detected, check parking rate has been taken by another process");
        co_return;
    }
    if (asked.claim == Claim::NoPlate) {
        log_.Error("ticket detected, but LPR not detected");
        co_return;
    }
    const backend::Gate g = lane_.params.gate();
    lane_.flag.SetParkingRateChecked(true);
    (void)display_.Wait({Sprintf("Memproses biaya parkir\nNOPOL: %s\nID: %s", asked.plate, ticketId), ""});

    const backend::ParkingRateRequest req{g.GateID, ticketId, 0, asked.plate, asked.lprData, asked.date};
    auto answer = co_await askRate(req);
    const backend::ParkingRate& r = answer.value;
    log_.Info("QR sent");
    log_.Info("transaction id from check parking rate: " + r.trxId);
    // The answer is for the visit that asked; a vehicle that came after a reset must not get it.
    if (!keepRateAnswerOfVisit(asked.visit, r.trxId, nullptr)) co_return;
    if (answer.error && !IdentifyRateRefusal(*answer.error, r.lp, text)) {
        log_.Error("check parking rate failed");
        lane_.flag.GiveBackRateQuery(asked.visit);
        co_return;
    }
    const std::optional<lane::TransactionData> snapshot =
        lane_.flag.with([&](lane::LaneData& d) -> std::optional<lane::TransactionData> {
            if (d.visitCount != asked.visit) return std::nullopt;
            d.progress.checkParkingRateState = State::Done;
            lane::TransactionData& visit = d.visit.gate;
            StoreRateAnswer(visit, r);
            visit.TicketId = text;
            // An answer without a plate keeps the one the plate check read.
            if (!r.lp.empty()) visit.LicensePlate = r.lp;
            return visit;
        });
    if (!snapshot) {
        log_.Warn("parking rate answer dropped: the lane was reset meanwhile");
        co_return;
    }
    co_await PresentRate(answer.error, r, *snapshot);
}

lane::Co<> ExitPayment::cashExit(std::string text) {
    // The claim and the visit it reports are one step.
    const std::optional<lane::TransactionData> claimed =
        lane_.flag.with([](lane::LaneData& d) -> std::optional<lane::TransactionData> {
            if (!lane::ClaimIfReady(d.progress.gateOutState)) return std::nullopt;
            return d.visit.gate;
        });
    if (!claimed) {
        log_.Error("gate out has taken by another process");
        co_return;
    }
    backend::GateOutRequest req{lane_.params.gate().GateID, claimed->TransactionId, "", "", "", claimed->LicensePlate,
                                claimed->InDateLocal, text};
    ExitSteps steps{.claimed = true, .answered = [this](const backend::WithError<std::string>& answer) {
                        if (answer.error) {
                            log_.Error("QRCASH gate out failed: " + answer.error->text);
                            return false;
                        }
                        lane_.flag.withVisit([&](lane::TransactionData& visit) {
                            if (!answer.value.empty()) visit.TransactionId = answer.value;
                            visit.PaymentMethod = "Cash";
                        });
                        return true;
                    }};
    // Named first: the call's by-value arguments must not end inside the co_await (g++ 12).
    auto report = hooks_.reportExit(std::move(req), std::move(steps));
    (void)co_await std::move(report);
}

}  // namespace virerud::control
