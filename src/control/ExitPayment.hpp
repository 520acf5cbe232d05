#pragma once
// Decides how an exit is paid once its visit is known: what a rate answer shows (the payment
// screen with QRIS and the card ready, a free exit, or the follow-up of a refusal), which rate
// refusals end the query and which let the exit go on, how a scanned ticket asks for the rate,
// and when the attendant's cash code lets the vehicle out. A card read at the exit asks for the
// rate the same way, and what follows each charge of it is decided here too (CardDeduct.cpp).

#include "backend/ApiRecords.hpp"
#include "common/TaskGroup.hpp"
#include "common/TimerService.hpp"
#include "control/AnswerWait.hpp"
#include "control/CardCharges.hpp"
#include "control/HelpRequests.hpp"
#include "control/LaneDisplay.hpp"
#include "control/LaneSignals.hpp"
#include "control/PaymentScreen.hpp"
#include "control/Qris.hpp"
#include "lib/logger/LoggerSync.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace virerud::payment { struct CardError; struct DeductOutcome; }

namespace virerud::control {

struct LaneState;

class ExitPayment {
public:
    // The back end, the completion and the card session as far as the exit's payment uses them.
    struct Hooks {
        std::function<backend::WithError<backend::ParkingRate>(const backend::ParkingRateRequest&)> checkRate;
        std::function<backend::WithError<std::string>(const backend::GateOutRequest&)> reportExit;
        std::function<void(std::int64_t rate)> exitIfFree;
        // Reports an exit whose gate-out state the caller has claimed, and completes it.
        std::function<void(const backend::GateOutRequest&)> reportExitAndComplete;
        std::function<void()> transactionSuccess;
        // The card session, if any: it charges next; it may read the card again; it starts over.
        std::function<void()> cardSessionDeduct;
        std::function<void()> cardSessionReadAgain;
        std::function<void()> cardSessionRestart;
        // The card session holds its next poll back this long.
        std::function<void(std::chrono::milliseconds pause)> holdCardPolls;
        std::function<void(const std::string& file)> prompt;     // played on a task
        std::function<void(const std::string& file)> promptNow;  // played on the caller's task
    };

    ExitPayment(logger::LoggerSync& log, LaneState& lane, LaneSignals& signals, LaneDisplay& display,
                AnswerWaits& waits, Qris& qris, CardCharges& charges, HelpDesk& help, TimerService& timers,
                TaskGroup& tasks, Hooks hooks);
    ExitPayment(const ExitPayment&) = delete;
    ExitPayment& operator=(const ExitPayment&) = delete;

    // A code the QR scanner read at an exit gate: the printed ticket, or the cash code once the
    // rate is known.
    void ScannedCode(const std::string& text);

    // A card the session read at the exit, with its balance: the rate query for it.
    void CardRead(const std::string& cardType, const std::string& cardNumber, std::uint32_t balance);
    // The outcome of a charge of that card.
    void CardCharged(const payment::DeductOutcome& outcome);

    // An error in place of a rate whose sum the card reader cannot be charged as it stands.
    void RefuseUnchargeableRate(backend::WithError<backend::ParkingRate>& answer);
    // Shows the refusal's alert and stores its code; true when the exit goes on all the same.
    bool IdentifyRateRefusal(const backend::BackendError& err, const std::string& licensePlate,
                             const std::string& ticketId);
    // A rate answer the flow has stored: refusal follow-up, free exit, or the payment screen with
    // QRIS and card payment ready.
    void PresentRate(const std::optional<backend::BackendError>& error, const backend::ParkingRate& rate,
                     const lane::TransactionData& snapshot);

private:
    // The rate answer's transaction id (and the card as ticket id) stored for the visit that
    // asked; false, with its log line, when the lane was reset meanwhile.
    bool keepRateAnswerOfVisit(std::uint64_t visit, const std::string& trxId, const std::string* ticketId);
    void followRateRefusal(const backend::BackendError& err);
    void cashExit(const std::string& text);
    void showPayment(const std::string& message, const PaymentScreen& screen);
    void chargeRefused(const payment::CardError& error, const PaymentScreen& screen, std::uint32_t cardBalance);
    // The payment screen again a moment after an alert, unless the visit has moved on by then.
    void showPaymentAfterAlert(const std::string& message, const PaymentScreen& screen);

    logger::LoggerSync& log_;
    LaneState& lane_;
    LaneSignals& signals_;
    LaneDisplay& display_;
    AnswerWaits& waits_;
    Qris& qris_;
    CardCharges& charges_;
    HelpDesk& help_;
    TimerService& timers_;
    TaskGroup& tasks_;
    Hooks hooks_;
    TimerService::Timer screenAfterAlert_;  // set only on the card session's thread
};

}  // namespace virerud::control
