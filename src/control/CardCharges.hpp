#pragma once
// Decides what keeps a card charge from being lost: the amount charged for which visit, the
// intent written before the deduct goes out, the settlement and exit rows written before
// anything else, the intents a crash left open settled at start, and no deliberate process end
// while a charge is under way.

#include "common/Result.hpp"
#include "control/HelpRequests.hpp"
#include "control/LaneSignals.hpp"
#include "lib/logger/LoggerSync.hpp"
#include "lib/paymentreader/Records.hpp"
#include "payment/files/DeductIntents.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace virerud::companion { class CompanionSocket; }
namespace virerud::payment::files { class LogCSVService; struct SettlementData; struct GateOutData; }

namespace virerud::control {

struct LaneState;

class CardCharges {
public:
    // The reader's own record of a charge of that amount to that card since the time; an error
    // when the reader cannot tell.
    using FindCharge = std::function<Result<std::optional<paymentreader::Transaction>>(
        const std::string& cardNumber, std::uint32_t amount, std::chrono::system_clock::time_point since)>;

    CardCharges(logger::LoggerSync& log, LaneState& lane, LaneSignals& signals, HelpDesk& help);
    CardCharges(const CardCharges&) = delete;
    CardCharges& operator=(const CardCharges&) = delete;

    // The files the charges are recorded in, from start-up on; the exit rows are shared with the
    // companion service, which is told while one is written.
    void UseFiles(std::unique_ptr<payment::files::DeductIntents> intents, payment::files::LogCSVService& exitRows,
                  companion::CompanionSocket& companion);

    // The amount the card session charges, for the visit it is charged for.
    Result<std::uint32_t> AmountToCharge();

    // The intent of a deduct about to go out; an error when it must not go.
    Result<> OpenIntent(const std::string& cardType, const std::string& cardNumber, std::uint32_t amount,
                        std::chrono::system_clock::time_point requested);
    void CloseIntent();
    void EndInFlight();
    // False when the row could not be written; the operator is called then.
    bool SaveSettlementRow(payment::files::SettlementData row);
    // Writes the exit row for the companion service to deliver; true when it was written. The
    // companion is told to keep off the file until EndExitRow, which removes a delivered row.
    bool BeginExitRow(const payment::files::GateOutData& row);
    void EndExitRow(const payment::files::GateOutData& row, bool delivered);

    // True once per visit: a charge refused for want of a place to record it tells the driver
    // and the operator once, not at every poll.
    bool FirstRefusalOfVisit(const std::string& trxId);
    // A charged card whose vehicle is not let out: the operator is called.
    void ChargedWithoutExit(const std::string& trxId);

    // At start: the settlement file's torn last row set aside, and the intents a crash left
    // open settled with the reader's records.
    void RepairSettlementFile();
    void Reconcile(const FindCharge& find);

    // Waits up to the limit for a charge under way; false when one still is. The process is
    // ending: no charge starts after this call.
    bool AwaitNoneInFlight(std::chrono::milliseconds limit);

private:
    bool chargedAtStart(const std::string& trxId);

    logger::LoggerSync& log_;
    LaneState& lane_;
    LaneSignals& signals_;
    HelpDesk& help_;
    std::unique_ptr<payment::files::DeductIntents> intents_;
    payment::files::LogCSVService* exitRows_ = nullptr;
    companion::CompanionSocket* companion_ = nullptr;
    std::mutex mu_;
    std::condition_variable idle_;
    bool inFlight_ = false;                               // guarded by mu_
    bool ending_ = false;                                 // guarded by mu_: no charge starts
    std::optional<payment::files::DeductIntent> open_;    // guarded by mu_
    // Transactions whose charge start-up found on the card: never charged again.
    std::vector<std::string> chargedAtStart_;             // guarded by mu_
    std::optional<std::string> refusedVisit_;             // guarded by mu_
};

}  // namespace virerud::control
