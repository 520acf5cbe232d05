#include "payment/files/DeductIntents.hpp"

#include "payment/files/CsvText.hpp"
#include "payment/files/DurableFile.hpp"

#include <algorithm>

namespace virerud::payment::files {

namespace {

constexpr std::array<std::string_view, 12> kColumns{"TrxID",      "TicketId",    "CardType", "CardNumber",
                                                    "PlateNumber", "Date",       "OutDate",  "ParkingRate",
                                                    "AmountFine",  "Amount",     "Time",     "State"};
constexpr std::string_view kOpened = "pending";
constexpr std::string_view kClosed = "closed";
constexpr std::string_view kTold = "told";

}  // namespace

std::array<std::string, 11> DeductIntent::Fields() const {
    return {TrxId, TicketId, CardType, CardNumber, PlateNumber, Date, OutDate, ParkingRate, AmountFine, Amount, Time};
}

DeductIntents::DeductIntents(std::string path) : path_(std::move(path)) {}

Result<void> DeductIntents::Append(const DeductIntent& intent, std::string_view state) {
    std::lock_guard lock(mutex_);
    const auto fields = intent.Fields();
    std::vector<std::string> row(fields.begin(), fields.end());
    row.emplace_back(state);
    return AppendWithHeader(path_, CsvLine(std::span<const std::string_view>(kColumns)), CsvLine(row));
}

Result<void> DeductIntents::Open(const DeductIntent& intent) { return Append(intent, kOpened); }

Result<void> DeductIntents::Close(const DeductIntent& intent) { return Append(intent, kClosed); }

Result<void> DeductIntents::Told(const DeductIntent& intent) { return Append(intent, kTold); }

Result<std::vector<DeductIntent>> DeductIntents::Pending() {
    auto pending = PendingWithNotes();
    if (!pending) return std::unexpected(pending.error());
    std::vector<DeductIntent> open;
    for (PendingIntent& p : *pending) open.push_back(std::move(p.intent));
    return open;
}

Result<std::vector<PendingIntent>> DeductIntents::PendingWithNotes() {
    std::lock_guard lock(mutex_);
    // A torn last row is an intent whose append never completed: its deduct was never sent.
    if (auto repaired = RepairTornTail(path_, path_ + ".torn"); !repaired) return std::unexpected(repaired.error());
    auto records = ReadCsvFile(path_);
    if (!records) return std::unexpected(records.error());
    std::vector<PendingIntent> open;
    for (std::size_t i = 1; i < records->size(); ++i) {
        const CsvRecord& r = (*records)[i];
        if (r.size() != kColumns.size()) continue;
        DeductIntent d{r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10]};
        if (r[11] == kOpened) {
            open.push_back(PendingIntent{std::move(d), false});
            continue;
        }
        const auto it = std::find_if(open.begin(), open.end(), [&](const PendingIntent& p) { return p.intent == d; });
        if (it == open.end()) continue;
        if (r[11] == kTold) it->told = true;
        else if (r[11] == kClosed) open.erase(it);
    }
    return open;
}

}  // namespace virerud::payment::files
