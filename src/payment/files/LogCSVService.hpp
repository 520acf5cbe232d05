#pragma once
// The file of exit reports that have not reached the back end yet. The exit flow appends its
// report before sending it and removes it again once the back end took it; whatever stays is
// delivered later by the companion service, which reads and empties the same file.

#include "common/Result.hpp"
#include "lib/logger/LoggerSync.hpp"

#include <array>
#include <memory>
#include <mutex>
#include <string>

namespace virerud::payment::files {

inline constexpr std::string_view kFailedTransactionFile = "log_failed_transaction.csv";

struct GateOutData {
    std::string GateId;
    std::string TrxId;
    std::string Settlement;
    std::string PaymentcardType;
    std::string PaymentcardNumber;
    std::string PlateNumber;
    std::string Date;
    std::string Qr;
    std::string ParkingRate;
    std::string AmountFine;
    std::string AmountTotal;

    std::array<std::string, 11> Fields() const;
};

inline constexpr std::array<std::string_view, 11> kGateOutColumns{
    "GateID", "TrxID", "Settlement", "CardType", "CardNumber", "PlateNumber",
    "Date",   "QR",    "ParkingRate", "AmountFine", "AmountTotal"};

class LogCSVService {
public:
    LogCSVService(std::string filePath, std::shared_ptr<logger::LoggerSync> log);

    // SaveData, logged either way.
    Result<void> WriteData(const GateOutData& data);
    // Appends the row (with the header first into a new file); on disk when it returns.
    Result<void> SaveData(const GateOutData& data);
    // Removes the last row; "no records found" when only the header (or nothing) is there.
    Result<void> RemoveLastData();
    // Removes this exit's own row (the last one equal to it), leaving every other row, older
    // undelivered exits included; "no records found" when it is not there.
    Result<void> RemoveData(const GateOutData& data);
    // Whether this exit's own row is in the file (written before a crash); a missing file has
    // none.
    Result<bool> HasData(const GateOutData& data);
    // At start: a last row torn by a crash is moved to the side file, so the next append does not
    // run into it; logged. The side file's name is the file's own plus ".torn".
    Result<void> RepairTornTail();

    const std::string& FilePath() const { return filePath_; }

private:
    std::string filePath_;
    std::shared_ptr<logger::LoggerSync> log_;
    std::mutex mutex_;
};

}  // namespace virerud::payment::files
