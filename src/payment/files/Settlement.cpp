/*
 * Writes accepted card deducts to a CSV file per gate and local day, and answers two questions
 * about it. SettlementWritable tests beforehand whether a row could be stored, SaveSettlementData
 * appends it durably, and SettlementRecorded looks for a row that is already there. The three
 * share no state, so callers must pass the same directory and file name to each.
 */
#include "payment/files/Settlement.hpp"

#include "payment/files/CsvText.hpp"
#include "payment/files/DurableFile.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <sys/statvfs.h>
#include <unistd.h>

namespace virerud::payment::files {

// The order must match kSettlementColumns, and SettlementRecorded relies on TrxId being at index 0
// and Settlement at index 8.
std::array<std::string, 10> SettlementData::Fields() const {
    return {TrxId,      TicketId,   Date,        PaymentCardName, PaymentCardNumber,
            AmountRate, AmountFine, AmountTotal, Settlement,      CodeIdentifier};
}

std::string SettlementFileName(const std::string& gateId, std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    // Uses the process's time zone, so the file name changes at local midnight. tm counts years
    // from 1900 and months from 0: 125 and 11 give 2025-12.
    localtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}:{}.csv", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, gateId);
}

Result<void> SaveSettlementData(const SettlementData& data, const std::string& directory, const std::string& fileName,
                                logger::LoggerSync* log) {
    if (auto made = MakeDirectories(directory, 0755); !made) return made;
    // The join adds a slash only where one is missing, so "log_deduct" and "log_deduct/" lead to
    // the same file.
    const std::string path = (std::filesystem::path(directory) / fileName).string();
    const auto fields = data.Fields();
    if (log) {
        std::string joined;
        for (std::size_t i = 0; i < fields.size(); ++i) joined += (i ? "," : "") + fields[i];
        log->Info("save csv file:", joined);
    }
    return AppendWithHeader(path, CsvLine(std::span<const std::string_view>(kSettlementColumns)), CsvLine(fields));
}

Result<void> SettlementWritable(const std::string& directory, const std::string& fileName) {
    if (auto made = MakeDirectories(directory, 0755); !made) return made;
    // Creating a file in a directory takes both write and search permission.
    if (::access(directory.c_str(), W_OK | X_OK) != 0)
        return Fail(fmt::format("settlement directory {}: {}", directory, std::strerror(errno)));
    const std::string path = (std::filesystem::path(directory) / fileName).string();
    // A missing file is fine here, since the append creates it.
    if (::access(path.c_str(), W_OK) != 0 && errno != ENOENT)
        return Fail(fmt::format("settlement file {}: {}", path, std::strerror(errno)));
    struct statvfs fs{};
    if (::statvfs(directory.c_str(), &fs) != 0)
        return Fail(fmt::format("settlement directory {}: {}", directory, std::strerror(errno)));
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. Widening first
    // keeps the product from overflowing where those types are 32 bits. With 4096-byte units, 16
    // blocks make 65536 bytes and just pass; 15 make 61440 and fail.
    const std::uint64_t available = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (available < kSettlementReserveBytes)
        return Fail(fmt::format("settlement directory {}: {} ({} bytes free)", directory, std::strerror(ENOSPC),
                                available));
    return {};
}

Result<bool> SettlementRecorded(const std::string& directory, const std::string& fileName, const std::string& trxId,
                                const std::string& settlement) {
    const std::string path = (std::filesystem::path(directory) / fileName).string();
    auto records = ReadCsvFile(path);
    if (!records) return std::unexpected(records.error());
    for (std::size_t i = 1; i < records->size(); ++i) {
        const CsvRecord& r = (*records)[i];
        // The size test comes first because it guards the indexing; a row with another number of
        // fields is passed over.
        if (r.size() == kSettlementColumns.size() && r[0] == trxId && r[8] == settlement) return true;
    }
    return false;
}

}  // namespace virerud::payment::files
