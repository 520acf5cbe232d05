#pragma once
// The settlement file of the day: one row per accepted card deduct, with the reader's settlement
// record, for the operator's reconciliation with the card issuers.

#include "common/Result.hpp"
#include "lib/logger/LoggerSync.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace virerud::payment::files {

inline constexpr std::string_view kSettlementDirectory = "log_deduct/";

struct SettlementData {
    std::string TrxId;
    std::string TicketId;
    std::string Date;
    std::string PaymentCardName;
    std::string PaymentCardNumber;
    std::string AmountRate;
    std::string AmountFine;
    std::string AmountTotal;
    std::string Settlement;
    std::string CodeIdentifier;  // the name of the file the row is written to

    std::array<std::string, 10> Fields() const;
};

inline constexpr std::array<std::string_view, 10> kSettlementColumns{
    "TrxID",       "TicketId",   "Date",        "CardName",   "CardNumber",
    "AmountRate",  "AmountFine", "AmountTotal", "Settlement", "CodeIdentifier"};

// "2025-12-14:G01.csv": the local date of the moment and the gate id.
std::string SettlementFileName(const std::string& gateId,
                               std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

// Appends the row to directory + fileName, creating the directory (0755) and the file (with its
// header) when missing; the row is on disk when it returns. log may be null.
Result<void> SaveSettlementData(const SettlementData& data, const std::string& directory, const std::string& fileName,
                                logger::LoggerSync* log = nullptr);

// Free space a settlement directory must keep before a charge: a row and its header many times.
inline constexpr std::uint64_t kSettlementReserveBytes = 64 * 1024;

// Whether a row could be appended to directory + fileName now: the directory exists (or is
// created) and takes writes, the file (if there) takes writes, and the file system keeps
// kSettlementReserveBytes free. A charge is never made when its row has nowhere to go.
Result<void> SettlementWritable(const std::string& directory, const std::string& fileName);

// Whether directory + fileName already holds a row of this transaction with this settlement
// record (a row written before a crash). A missing file holds none.
Result<bool> SettlementRecorded(const std::string& directory, const std::string& fileName, const std::string& trxId,
                                const std::string& settlement);

}  // namespace virerud::payment::files
