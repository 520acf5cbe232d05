#include "payment/files/LogCSVService.hpp"

#include "payment/files/CsvText.hpp"
#include "payment/files/DurableFile.hpp"

namespace virerud::payment::files {

std::array<std::string, 11> GateOutData::Fields() const {
    return {GateId, TrxId, Settlement, PaymentcardType, PaymentcardNumber, PlateNumber,
            Date,   Qr,    ParkingRate, AmountFine,     AmountTotal};
}

LogCSVService::LogCSVService(std::string filePath, std::shared_ptr<logger::LoggerSync> log)
    : filePath_(std::move(filePath)), log_(std::move(log)) {
    if (log_) log_->Info("LogCSVService initialized with file path: " + filePath_);
}

Result<void> LogCSVService::WriteData(const GateOutData& data) {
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
    if (records->size() < 2) return Fail("no records found");
    records->pop_back();
    std::string content;
    for (const auto& r : *records) content += CsvLine(r);
    return ReplaceFile(filePath_, content);
}

}  // namespace virerud::payment::files
