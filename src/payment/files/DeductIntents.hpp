#pragma once
// The journal of card charges under way: an intent is on disk before the deduct frame goes out
// and is closed once the charge is recorded (settlement and exit rows) or known not to have
// happened. An intent still open at start is a charge a crash or power cut may have interrupted;
// start-up reconciles it with the reader's last transaction.

#include "common/Result.hpp"

#include <array>
#include <mutex>
#include <string>
#include <vector>

namespace virerud::payment::files {

inline constexpr std::string_view kDeductIntentFile = "deduct_pending.csv";

// What a charge's records need when the process that sent it is gone.
struct DeductIntent {
    std::string TrxId;
    std::string TicketId;
    std::string CardType;
    std::string CardNumber;
    std::string PlateNumber;
    std::string Date;     // the visit's plate-check time, as the exit report carries it
    std::string OutDate;  // the exit time, as the settlement row carries it
    std::string ParkingRate;
    std::string AmountFine;
    std::string Amount;   // rate plus fine: what the reader is asked to take
    std::string Time;     // seconds since the epoch when the deduct was requested

    std::array<std::string, 11> Fields() const;
    bool operator==(const DeductIntent&) const = default;
};

// An open intent, and whether the operator has been told the reader cannot settle it.
struct PendingIntent {
    DeductIntent intent;
    bool told = false;
};

class DeductIntents {
public:
    explicit DeductIntents(std::string path);

    // Appends the intent, synced; an error means the charge must not be made.
    Result<void> Open(const DeductIntent& intent);
    // Appends the intent's closing row, synced.
    Result<void> Close(const DeductIntent& intent);
    // Appends a row noting that the operator was told of the open intent, synced.
    Result<void> Told(const DeductIntent& intent);
    // Intents opened and never closed, oldest first.
    Result<std::vector<DeductIntent>> Pending();
    Result<std::vector<PendingIntent>> PendingWithNotes();

    const std::string& Path() const { return path_; }

private:
    Result<void> Append(const DeductIntent& intent, std::string_view state);

    std::string path_;
    std::mutex mutex_;
};

}  // namespace virerud::payment::files
