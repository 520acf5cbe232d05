#include "payment/files/Settlement.hpp"

#include "payment/files/CsvText.hpp"
#include "payment/files/DurableFile.hpp"

#include <fmt/format.h>

#include <ctime>
#include <filesystem>

namespace virerud::payment::files {

std::array<std::string, 10> SettlementData::Fields() const {
    return {TrxId,      TicketId,   Date,        PaymentCardName, PaymentCardNumber,
            AmountRate, AmountFine, AmountTotal, Settlement,      CodeIdentifier};
}

std::string SettlementFileName(const std::string& gateId, std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    localtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}:{}.csv", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, gateId);
}

Result<void> SaveSettlementData(const SettlementData& data, const std::string& directory, const std::string& fileName,
                                logger::LoggerSync* log) {
    if (auto made = MakeDirectories(directory, 0755); !made) return made;
    const std::string path = (std::filesystem::path(directory) / fileName).string();
    const auto fields = data.Fields();
    if (log) {
        std::string joined;
        for (std::size_t i = 0; i < fields.size(); ++i) joined += (i ? "," : "") + fields[i];
        log->Info("save csv file:", joined);
    }
    return AppendWithHeader(path, CsvLine(std::span<const std::string_view>(kSettlementColumns)), CsvLine(fields));
}

}  // namespace virerud::payment::files
