#pragma once
// Decides what keeps a card charge from being lost or made twice: the amount charged for which
// visit, taken as one value before the deduct goes out and used for every record of it; the
// intent written first; the settlement and exit rows written before anything else; a visit
// that cannot end while its charge's outcome is unknown; charges left open settled with the
// reader before the next one and at start; and no deliberate process end while one is under way.

#include "common/Result.hpp"
#include "lane/Rupiah.hpp"
#include "control/HelpRequests.hpp"
#include "control/LaneSignals.hpp"
#include "control/RecordsThread.hpp"
#include "lane/Core.hpp"
#include "lib/logger/LoggerSync.hpp"
#include "lib/paymentreader/Records.hpp"
#include "payment/STI.hpp"
#include "payment/files/DeductIntents.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace virerud::companion { class CompanionSocket; }
namespace virerud::payment::files { class LogCSVService; struct SettlementData; struct GateOutData; }

namespace virerud::control {

struct LaneState;

// One charge as it was decided before the deduct frame went out: what is charged and for whom.
// Its intent, settlement row, exit row and exit report are all made from it, never from the
// lane's records afterwards.
struct ChargeAttempt {
    std::uint64_t visit = 0;  // the lane's visit it is for
    std::string trxId;
    std::string ticketId;
    std::string plate;
    std::string date;     // the visit's plate-check time, as the exit report carries it
    std::string outDate;  // the exit time, as the settlement row carries it
    lane::Rupiah rate;
    lane::Rupiah fine;
    std::uint32_t amount = 0;  // rate plus fine, whole rupiah, as the reader takes it
    std::string cardType;
    std::string cardNumber;
    std::chrono::system_clock::time_point requested;

    payment::files::DeductIntent Intent() const;
};

// The rows of a charge, from its intent and the reader's settlement record.
payment::files::SettlementData SettlementRowOf(const payment::files::DeductIntent& intent, const std::string& settlement);
payment::files::GateOutData ExitRowOf(const std::string& gateId, const payment::files::DeductIntent& intent,
                                      const std::string& settlement);

class CardCharges {
public:
    // The lane's state is read and changed on `core`'s loop; the files are written on the
    // calling thread (the card session's), never on the loop.
    CardCharges(logger::LoggerSync& log, LaneState& lane, LaneSignals& signals, HelpDesk& help, lane::Core& core);
    CardCharges(const CardCharges&) = delete;
    CardCharges& operator=(const CardCharges&) = delete;

    // The files the charges are recorded in, from start-up on; the exit rows are shared with the
    // companion service, which is told while one is written.
    void UseFiles(std::unique_ptr<payment::files::DeductIntents> intents, payment::files::LogCSVService& exitRows,
                  companion::CompanionSocket& companion);
    // From the card session's thread: the handler of a deduct outcome. The charge's money files
    // are written on this thread whichever thread asks for them (where their crash guarantees
    // were proven): a handler that is a flow runs on the loop meanwhile, a plain one runs here.
    template <class F>
    void HandleOutcome(F handler) {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>)
            handler();
        else
            records_.Serve(core_, handler());
    }

    // Called once a charge's outcome has been dealt with and the visit may end again.
    void OnChargeEnded(std::function<void()> ended) { onEnded_ = std::move(ended); }

    // The amount the card session charges next, for the visit it is charged for; the charge's
    // value is kept for OpenIntent. Decided on the loop; callable from any thread.
    Result<std::uint32_t> AmountToCharge();

    // The intent of a deduct about to go out, made from the value AmountToCharge kept with the
    // card added; an error when it must not go. Charges left open are settled with the reader
    // first, while its last transaction may still be theirs.
    Result<> OpenIntent(const std::string& cardType, const std::string& cardNumber, std::uint32_t amount,
                        std::chrono::system_clock::time_point requested, const payment::ChargeLookup& lookup);
    // The charge under way, as it was decided.
    std::optional<ChargeAttempt> Attempt();

    // The deduct's outcomes. Refused: nothing charged, the intent closed. Unknown: the charge
    // stays open and the visit with it. Unresolved: the operator is called with the card and
    // the amount, the intent stays open for the reader to settle later, and the visit may end.
    void ChargeRefused();
    void OutcomeUnknown(bool vehicleGone);
    void OutcomeUnresolved();
    // Charged: the rows are written; the caller reports the exit and then closes the charge
    // with whether anything of it got recorded.
    bool SaveSettlementRow(payment::files::SettlementData row);
    // Writes the exit row for the companion service to deliver; true when it was written. The
    // companion is told to keep off the file until EndExitRow, which removes a delivered row.
    bool BeginExitRow(const payment::files::GateOutData& row);
    void EndExitRow(const payment::files::GateOutData& row, bool delivered);
    // The charge's rows are on disk (or not): the visit may end; the intent is closed only when
    // something holds the charge.
    void ChargeMade();
    void ChargeKept(bool recorded);
    // What follows once an outcome has been dealt with: a reset held back meanwhile.
    void AfterOutcome();

    // The vehicle of a charge whose outcome is unknown has gone: the operator is called with
    // the card and the amount, once.
    void VehicleLeft();
    bool OutcomeStillUnknown();

    // The visit's QRIS has been paid: its card is never charged.
    void QrisPaid(const std::string& trxId);
    bool PaidByQris(const std::string& trxId);

    // True once per visit: a charge refused for want of a place to record it tells the driver
    // and the operator once, not at every poll.
    bool FirstRefusalOfVisit(const std::string& trxId);
    // A charged card whose vehicle is not let out: the operator is called.
    void ChargedWithoutExit(const std::string& trxId);

    // At start: the settlement file's torn last row set aside, and the intents a crash left
    // open settled with the reader's records.
    void RepairSettlementFile();
    void Reconcile(const payment::ChargeLookup& find);

    // Waits up to the limit for a charge under way; false when one still is. The process is
    // ending: no charge starts after this call.
    bool AwaitNoneInFlight(std::chrono::milliseconds limit);
    void EndInFlight();

private:
    // An intent some earlier charge left open.
    struct Leftover {
        payment::files::DeductIntent intent;
        bool told = false;        // the operator knows of it
        bool unprovable = false;  // the reader can no longer tell
        bool settled = false;
    };
    enum class Settle { Settled, KeptOpen, NoAnswer };
    // One left-open intent against what the reader tells of it.
    Settle settle(Leftover& left, const payment::ChargeFound& found, const char* when);
    // The rows of a charge found on the reader, each written once; true when something holds it.
    bool recordFound(const payment::files::DeductIntent& intent, const paymentreader::Transaction& charge);
    void tellOnce(Leftover& left, const std::string& why);
    bool chargedBefore(const std::string& trxId);
    void closeIntent(const payment::files::DeductIntent& intent);
    void endCharge();
    void raiseForCharge(const payment::files::DeductIntent& intent);
    Result<std::uint32_t> amountOnLoop();
    // The visit's open-charge mark, set and cleared on the loop.
    Result<> openCharge(std::uint64_t visit);
    void closeCharge();

    logger::LoggerSync& log_;
    LaneState& lane_;
    LaneSignals& signals_;
    HelpDesk& help_;
    lane::Core& core_;
    RecordsThread records_;
    std::unique_ptr<payment::files::DeductIntents> intents_;
    payment::files::LogCSVService* exitRows_ = nullptr;
    companion::CompanionSocket* companion_ = nullptr;
    std::function<void()> onEnded_;
    std::mutex mu_;
    std::condition_variable idle_;
    bool inFlight_ = false;                   // guarded by mu_
    bool ending_ = false;                     // guarded by mu_: no charge starts
    std::optional<ChargeAttempt> prepared_;   // guarded by mu_
    std::optional<ChargeAttempt> open_;       // guarded by mu_
    bool unknown_ = false;                    // guarded by mu_: open_'s outcome is not known
    bool goneTold_ = false;                   // guarded by mu_
    bool ended_ = false;                      // guarded by mu_: a charge ended since AfterOutcome
    // Only the card session's thread settles leftovers (at start, before a deduct).
    std::vector<Leftover> leftovers_;
    // Transactions whose charge was found after their visit: never charged again.
    std::vector<std::string> chargedBefore_;  // guarded by mu_
    std::vector<std::string> qrisPaid_;       // guarded by mu_
    std::optional<std::string> refusedVisit_; // guarded by mu_
};

}  // namespace virerud::control
