/*
 * Keeps unsent exit reports as rows of one CSV file under a header row. Adding a row is a durable
 * append, while removing one reads and parses the whole file, drops a record and replaces the file
 * with the rest. mutex_ spans each such sequence, so calls on one object cannot interleave between
 * the read and the replacement. RepairTornTail belongs before the first append.
 */
#include "payment/files/LogCSVService.hpp"

#include "payment/files/CsvText.hpp"
#include "payment/files/DurableFile.hpp"

#include <algorithm>

namespace virerud::payment::files {

// The order must match kGateOutColumns, since the header and the rows are written separately.
// RemoveData and HasData compare all eleven values, so a row is found again only if each one is
// unchanged.
std::array<std::string, 11> GateOutData::Fields() const {
    return {GateId, TrxId, Settlement, PaymentcardType, PaymentcardNumber, PlateNumber,
            Date,   Qr,    ParkingRate, AmountFine,     AmountTotal};
}

LogCSVService::LogCSVService(std::string filePath, std::shared_ptr<logger::LoggerSync> log)
    : filePath_(std::move(filePath)), log_(std::move(log)) {
    // Reads the member because the parameter has already been moved from.
    if (log_) log_->Info("LogCSVService initialized with file path: " + filePath_);
}

Result<void> LogCSVService::WriteData(const GateOutData& data) {
    // Called without holding mutex_: SaveData takes it, and a std::mutex cannot be locked twice by
    // one thread.
    auto saved = SaveData(data);
    if (!saved) {
        if (log_) log_->Info("LogCSVService save data error: " + saved.error().text);
        return saved;
    }
    if (log_) {
        std::string line;
        const auto fields = data.Fields();
        for (std::size_t i = 0; i < fields.size(); ++i) line += (i ? " " : "") + fields[i];
        log_->Info("LogCSVService save data success: " + line);
    }
    return {};
}

Result<void> LogCSVService::SaveData(const GateOutData& data) {
    std::lock_guard lock(mutex_);
    const auto fields = data.Fields();
    return AppendWithHeader(filePath_, CsvLine(std::span<const std::string_view>(kGateOutColumns)), CsvLine(fields));
}

Result<void> LogCSVService::RemoveLastData() {
    std::lock_guard lock(mutex_);
    auto text = ReadWholeFile(filePath_);
    if (!text) return std::unexpected(text.error());
    auto records = ParseCsv(*text);
    if (!records) return std::unexpected(records.error());
    // One record is the header alone. With a header and two rows there are 3 records, and 2 are
    // written back.
    if (records->size() < 2) return Fail("no records found");
    records->pop_back();
    std::string content;
    for (const auto& r : *records) content += CsvLine(r);
    return ReplaceFile(filePath_, content);
}

Result<void> LogCSVService::RemoveData(const GateOutData& data) {
    std::lock_guard lock(mutex_);
    auto text = ReadWholeFile(filePath_);
    if (!text) return std::unexpected(text.error());
    auto records = ParseCsv(*text);
    if (!records) return std::unexpected(records.error());
    const auto fields = data.Fields();
    const CsvRecord wanted(fields.begin(), fields.end());
    // The header is record 0 and never matches a row.
    auto it = records->end();
    // Keeps overwriting it, so the last match wins: with equal rows at 1 and 3, row 3 is removed.
    // An empty file starts at offset 0, because begin() + 1 would pass the end.
    for (auto r = records->begin() + (records->empty() ? 0 : 1); r != records->end(); ++r)
        if (*r == wanted) it = r;
    if (it == records->end()) return Fail("no records found");
    records->erase(it);
    std::string content;
    for (const auto& r : *records) content += CsvLine(r);
    return ReplaceFile(filePath_, content);
}

Result<bool> LogCSVService::HasData(const GateOutData& data) {
    std::lock_guard lock(mutex_);
    auto records = ReadCsvFile(filePath_);
    if (!records) return std::unexpected(records.error());
    const auto fields = data.Fields();
    const CsvRecord wanted(fields.begin(), fields.end());
    // Searching from record 1 leaves the header out; here the first match is enough.
    return std::find(records->begin() + (records->empty() ? 0 : 1), records->end(), wanted) != records->end();
}

Result<void> LogCSVService::RepairTornTail() {
    std::lock_guard lock(mutex_);
    const std::string side = filePath_ + ".torn";
    // The qualifier is needed: inside the class the plain name finds this member, which hides the
    // free function.
    auto repaired = files::RepairTornTail(filePath_, side);
    if (!repaired) {
        if (log_) log_->Error("LogCSVService repair error: " + repaired.error().text);
        return std::unexpected(repaired.error());
    }
    // A missing or whole file reports 0 bytes and is not logged.
    if (repaired->bytes > 0 && log_)
        log_->Warnf("LogCSVService torn last line of %s (%d bytes) moved to %s", filePath_, repaired->bytes, side);
    return {};
}

}  // namespace virerud::payment::files
