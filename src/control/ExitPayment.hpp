#pragma once
// Decides how an exit is paid once its visit is known: what a rate answer shows (the payment
// screen with QRIS and the card ready, a free exit, or the follow-up of a refusal), which rate
// refusals end the query and which let the exit go on, how a scanned ticket asks for the rate,
// and when the attendant's cash code lets the vehicle out. A card read at the exit asks for the
// rate the same way, and what follows each charge of it is decided here too (CardDeduct.cpp).
//
// Each input is a flow on the lane's loop: it waits for the back end, the money files and the
// prompts on the I/O workers and pauses on the loop's clock, and drops what it learnt for a
// visit that moved on meanwhile.

#include "backend/ApiRecords.hpp"
#include "backend/LaneBackend.hpp"
#include "control/AnswerWait.hpp"
#include "control/CardCharges.hpp"
#include "control/CardSession.hpp"
#include "control/Completion.hpp"
#include "control/HelpRequests.hpp"
#include "control/LaneDisplay.hpp"
#include "control/LaneSignals.hpp"
#include "control/PaymentScreen.hpp"
#include "control/Qris.hpp"
#include "lane/Co.hpp"
#include "lane/Core.hpp"
#include "lib/logger/LoggerSync.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

namespace virerud::payment { struct CardError; struct DeductOutcome; }

namespace virerud::control {

struct LaneState;

class ExitPayment {
public:
    // The completion and the prompts as far as the exit's payment uses them.
    struct Hooks {
        // The completion's flows on the loop: the free exit, and the one way an exit is reported.
        std::function<lane::Co<>(std::int64_t rate)> exitIfFree;
        std::function<lane::Co<ExitReport>(backend::GateOutRequest req, ExitSteps steps)> reportExit;
        std::function<void()> transactionSuccess;
        std::function<void(const std::string& file)> prompt;     // played on a task
        std::function<void(const std::string& file)> promptNow;  // returns when played
    };

    ExitPayment(logger::LoggerSync& log, LaneState& lane, lane::Core& core, LaneSignals& signals, LaneDisplay& display,
                backend::LaneBackend& backend, CardSession& card, AnswerWaits& waits, Qris& qris, CardCharges& charges,
                HelpDesk& help, Hooks hooks);
    ExitPayment(const ExitPayment&) = delete;
    ExitPayment& operator=(const ExitPayment&) = delete;

    // A code the QR scanner read at an exit gate: the printed ticket, or the cash code once the
    // rate is known.
    lane::Co<> ScannedCode(std::string text);

    // A card the session read at the exit, with its balance: the rate query for it.
    lane::Co<> CardRead(std::string cardType, std::string cardNumber, std::uint32_t balance);
    // The outcome of a charge of that card.
    lane::Co<> CardCharged(payment::DeductOutcome outcome);

    // An error in place of a rate whose sum the card reader cannot be charged as it stands.
    void RefuseUnchargeableRate(backend::WithError<backend::ParkingRate>& answer);
    // Shows the refusal's alert and stores its code; true when the exit goes on all the same.
    bool IdentifyRateRefusal(const backend::BackendError& err, const std::string& licensePlate,
                             const std::string& ticketId);
    // A rate answer the flow has stored: refusal follow-up, or the rate shown (ShowRate) with the
    // answer's plate when it has one.
    lane::Co<> PresentRate(std::optional<backend::BackendError> error, backend::ParkingRate rate,
                           lane::TransactionData snapshot);

    // The rate stored in the visit's record for its transaction, in front of the driver: the
    // payment screen with QRIS (generated when the record has none), the transaction's QRIS
    // status poll and the card ready to be charged; or, when nothing is owed, the free exit.
    struct RateShown {
        lane::TransactionData visit;  // the record as stored: plate, times, rate, fine, QRIS, transaction
        // The operator set the rate: a card charged earlier in the visit does not keep the
        // session from charging this one, and a free exit shows the visit paid and is reported
        // with the visit's card.
        bool operatorRate = false;
    };
    lane::Co<> ShowRate(RateShown shown);

private:
    // The rate answer's transaction id (and the card as ticket id) stored for the visit that
    // asked; false, with its log line, when the lane was reset meanwhile.
    bool keepRateAnswerOfVisit(std::uint64_t visit, const std::string& trxId, const std::string* ticketId);
    // The back end's rate for the visit, with the help alert while it keeps the driver waiting.
    lane::Co<backend::WithError<backend::ParkingRate>> askRate(backend::ParkingRateRequest req);
    lane::Co<> followRateRefusal(backend::BackendError err);
    lane::Co<> cashExit(std::string text);
    // A rate of nothing set by the operator: the visit shown paid, its exit reported.
    lane::Co<> operatorFreeExit(lane::TransactionData visit);
    void showPayment(const std::string& message, const PaymentScreen& screen);
    lane::Co<> chargeRefused(payment::CardError error, PaymentScreen screen, std::uint32_t cardBalance);
    // The payment screen again a moment after an alert, unless the visit has moved on by then.
    // The card session charges nothing meanwhile, so the screens come in this order even with
    // the card left on the reader.
    lane::Co<> showPaymentAfterAlert(std::string message, PaymentScreen screen);
    // Played before the flow goes on, so the card session's next poll waits for it to end.
    lane::Co<> playNow(std::string file);
    // A step of the money records or the operator's call on an I/O worker; one the workers
    // refuse runs here all the same, since a charge's records are never dropped.
    template <class F>
    lane::Co<std::invoke_result_t<F&>> records(F step);

    logger::LoggerSync& log_;
    LaneState& lane_;
    lane::Core& core_;
    LaneSignals& signals_;
    LaneDisplay& display_;
    backend::LaneBackend& backend_;
    CardSession& card_;
    AnswerWaits& waits_;
    Qris& qris_;
    CardCharges& charges_;
    HelpDesk& help_;
    Hooks hooks_;
};

template <class F>
lane::Co<std::invoke_result_t<F&>> ExitPayment::records(F step) {
    using R = std::invoke_result_t<F&>;
    auto done = co_await core_.Io(step);
    if constexpr (std::is_void_v<R>) {
        if (done) co_return;
        log_.Error("lane I/O queue full, the charge's records are kept on the loop");
        step();
    } else {
        if (done) co_return std::move(*done);
        log_.Error("lane I/O queue full, the charge's records are kept on the loop");
        co_return step();
    }
}

}  // namespace virerud::control
