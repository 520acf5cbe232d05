// What keeps a card charge from being lost: the intent written before the deduct goes out, the
// settlement and exit rows written before anything else, the intents a crash left open settled
// at start, and no deliberate process end while a charge is under way.

#include "control/Controller.hpp"

#include "companion/CompanionSocket.hpp"
#include "gpio/GpioHandler.hpp"
#include "payment/Amount.hpp"
#include "payment/STI.hpp"
#include "payment/files/DeductIntents.hpp"
#include "payment/files/DurableFile.hpp"
#include "payment/files/LogCSVService.hpp"
#include "payment/files/Settlement.hpp"

#include <algorithm>
#include <charconv>

namespace virerud::control {

using namespace std::chrono_literals;

namespace {

// A visit can be paid only with its id, entry time and plate known, the plate detected, and
// something to pay: rate 0 with fine 0 is refused, rate 0 with fine 5000 passes.
bool ValidForPayment(const lane::TransactionData& d) {
    return !d.TransactionId.empty() && !d.InDateLocal.empty() && !d.LicensePlate.empty() && d.LprDetected &&
           d.Price + d.Fine != 0;
}

}  // namespace

// The order is the point: check that the settlement file can be written, mark the payment as in
// flight, put the intent on disk, then remember it for closing. An error from any step means that
// no deduct may follow. On success the in-flight mark stays set until endPaymentInFlight.
Result<> Controller::openDeductIntent(const std::string& cardType, const std::string& cardNumber, std::uint32_t amount,
                                      std::chrono::system_clock::time_point requested) {
    const lane::TransactionData temp = flag.ChargeSnapshot();
    // Numbers are stored as decimal text and the time as whole seconds since the epoch, because
    // reconcileDeductIntents parses them back from this form after a restart.
    payment::files::DeductIntent intent{
        temp.TransactionId, temp.TicketId,           cardType,
        cardNumber,         temp.LicensePlate,       temp.InDateLocal,
        temp.OutDate,       std::to_string(temp.Price), std::to_string(temp.Fine),
        std::to_string(amount),
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(requested.time_since_epoch()).count())};
    // Without an intent store this succeeds with nothing written and no payment marked as in
    // flight.
    if (!deductIntents_) return {};
    // A charge whose settlement row has nowhere to go is not made.
    if (auto writable = payment::files::SettlementWritable(std::string(payment::files::kSettlementDirectory),
                                                           payment::files::SettlementFileName(gate().GateID));
        !writable)
        return writable;
    {
        // Marked before the write, so that awaitNoPaymentInFlight already waits while the intent
        // is going to disk.
        std::lock_guard lock(paymentMutex_);
        paymentInFlight_ = true;
    }
    // No deduct follows a failed write, so the mark is taken back; otherwise a later shutdown
    // would wait its full limit for nothing.
    if (auto opened = deductIntents_->Open(intent); !opened) {
        endPaymentInFlight();
        return opened;
    }
    std::lock_guard lock(paymentMutex_);
    openIntent_ = std::move(intent);
    return {};
}

void Controller::closeDeductIntent() {
    std::optional<payment::files::DeductIntent> intent;
    {
        std::lock_guard lock(paymentMutex_);
        // Taking the intent out under the lock makes a second call find nothing, and lets the file
        // work below run without holding the mutex.
        intent = std::exchange(openIntent_, std::nullopt);
    }
    if (!intent) return;
    if (auto closed = deductIntents_->Close(*intent); !closed)
        log.Errorf("deduct intent not closed: %v", closed.error());
}

// The flag changes under the mutex, so a waiter cannot test it, miss the change and then sleep
// through the notification.
void Controller::endPaymentInFlight() {
    {
        std::lock_guard lock(paymentMutex_);
        paymentInFlight_ = false;
    }
    paymentIdle_.notify_all();
}

// Takes the row by value because it fills in the file name as CodeIdentifier before saving. A
// false result has already been logged and the operator called.
bool Controller::saveSettlementRow(payment::files::SettlementData row) {
    const std::string fileName = payment::files::SettlementFileName(gate().GateID);
    row.CodeIdentifier = fileName;
    if (auto saved = payment::files::SaveSettlementData(row, std::string(payment::files::kSettlementDirectory),
                                                        fileName, &log);
        !saved) {
        log.Errorf("Failed to save settlement data: %s", saved.error());
        // The exit row carries the same settlement record; the operator completes the file.
        helpDesk->RaiseLogged("help");
        return false;
    }
    return true;
}

void Controller::repairSettlementFile() {
    // Only the day's file takes appends; a row torn by a crash would swallow the next one.
    const std::string path = std::string(payment::files::kSettlementDirectory) +
                             payment::files::SettlementFileName(gate().GateID);
    auto repaired = payment::files::RepairTornTail(path, path + ".torn");
    if (!repaired)
        log.Errorf("settlement file repair error: %v", repaired.error());
    else if (repaired->bytes > 0)
        log.Warnf("torn last line of %s (%d bytes) moved to %s.torn", path, repaired->bytes, path);
}

// Remembers only the latest refused id: the calls A, A, B, A give true, false, true, true. Test
// and update share one lock, so two callers cannot both be first.
bool Controller::firstChargeRefusalOfVisit(const std::string& trxId) {
    std::lock_guard lock(paymentMutex_);
    if (refusedVisit_ && *refusedVisit_ == trxId) return false;
    refusedVisit_ = trxId;
    return true;
}

void Controller::chargeWithoutExit(const std::string& trxId) {
    log.Errorf("card charged for transaction %s but no vehicle to let out: operator called", trxId);
    helpDesk->RaiseLogged("help");
}

// The empty id never matches, or a record without a transaction would be taken for a charged one
// if an intent had no id either.
bool Controller::chargedAtStart(const std::string& trxId) {
    std::lock_guard lock(paymentMutex_);
    return !trxId.empty() && std::find(chargedAtStart_.begin(), chargedAtStart_.end(), trxId) != chargedAtStart_.end();
}

// Each open intent ends in one of three ways: the reader cannot tell, so it stays open; no charge
// is found, so it is closed; or a charge is found, and the missing rows are written before it is
// closed. The reader session, the exit-row file and the companion must exist by then.
void Controller::reconcileDeductIntents() {
    if (!deductIntents_) return;
    auto pending = deductIntents_->Pending();
    if (!pending) {
        log.Errorf("deduct intents unreadable: %v", pending.error());
        return;
    }
    for (const payment::files::DeductIntent& intent : *pending) {
        // from_chars leaves its target alone when the text does not parse, so an unreadable amount
        // stays -1 and fails the range test below.
        std::int64_t seconds = 0, amount = -1;
        std::from_chars(intent.Time.data(), intent.Time.data() + intent.Time.size(), seconds);
        std::from_chars(intent.Amount.data(), intent.Amount.data() + intent.Amount.size(), amount);
        const auto requested = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
        Result<std::optional<paymentreader::Transaction>> found = std::nullopt;
        // Tested before the cast, since -1 narrowed to 32 unsigned bits would become 4294967295.
        if (amount >= 0 && amount <= payment::kReaderMaxAmount)
            found = sti_->FindCharge(intent.CardNumber, static_cast<std::uint32_t>(amount), requested);
        if (!found) {
            // Maybe charged: kept open for the next start, never charged again in this visit,
            // and the operator checks the card.
            log.Errorf("pending deduct of transaction %s: the reader does not tell whether the card was charged, "
                       "kept open",
                       intent.TrxId);
            {
                std::lock_guard lock(paymentMutex_);
                chargedAtStart_.push_back(intent.TrxId);
            }
            helpDesk->RaiseLogged("help");
            continue;
        }
        // Two layers: the outer result, checked above, says whether the reader answered; the inner
        // optional says whether it found a charge.
        const std::optional<paymentreader::Transaction>& charge = *found;
        if (!charge) {
            log.Infof("pending deduct of transaction %s: no charge found, closed", intent.TrxId);
            (void)deductIntents_->Close(intent);
            continue;
        }
        log.Errorf("pending deduct of transaction %s: the card was charged, recorded for later delivery", intent.TrxId);
        // The run that crashed may have written either row already: each is written once.
        const std::string directory(payment::files::kSettlementDirectory);
        bool settled = false;
        // Settlement files are named by day, so two can hold the row. For a deduct requested at
        // 23:59 and a restart at 00:10, it may be in the old day's file, or in the new one if an
        // earlier start wrote it there. A check that fails counts as not found.
        for (const auto day : {requested, std::chrono::system_clock::now()}) {
            auto there = payment::files::SettlementRecorded(
                directory, payment::files::SettlementFileName(gate().GateID, day), intent.TrxId, charge->Raw);
            settled = settled || (there && *there);
        }
        bool recorded = settled;
        if (!settled)
            recorded = saveSettlementRow(payment::files::SettlementData{intent.TrxId, intent.TicketId, intent.OutDate,
                                                                        intent.CardType, intent.CardNumber,
                                                                        intent.ParkingRate, intent.AmountFine,
                                                                        intent.Amount, charge->Raw, ""});
        const payment::files::GateOutData exitRow{gate().GateID,      intent.TrxId,       charge->Raw,
                                                  intent.CardType,    intent.CardNumber,  intent.PlateNumber,
                                                  intent.Date,        "",                 intent.ParkingRate,
                                                  intent.AmountFine,  intent.Amount};
        // If the lookup itself fails, the row is written anyway: a possible duplicate is preferred
        // to a missing exit row.
        if (auto present = logCSVService_->HasData(exitRow); present && *present) {
            recorded = true;
        } else {
            // The companion service shares this file, so the write waits for its state and is
            // bracketed by busy and idle.
            companion_->CsvStateWait();
            (void)companion_->SetGetCsvState("busy");
            // The write stands on the left so that it runs even when the settlement row was
            // already recorded, and its failure does not undo that earlier success.
            recorded = logCSVService_->WriteData(exitRow).has_value() || recorded;
            (void)companion_->SetGetCsvState("idle");
        }
        // With neither row on disk the intent stays open for the next start to try again.
        if (recorded) (void)deductIntents_->Close(intent);
        {
            // amountToCharge looks in this list, so the same visit is not charged again after the
            // restart.
            std::lock_guard lock(paymentMutex_);
            chargedAtStart_.push_back(intent.TrxId);
        }
        chargeWithoutExit(intent.TrxId);
    }
}

// Picks between two copies of the visit: the one kept for charging and the gate's current one. A
// valid current visit that differs replaces the charging copy; an invalid one leaves the charging
// copy to be used if that is valid. An error means nothing is charged.
Result<std::uint32_t> Controller::amountToCharge() {
    // A rate that cannot be charged as it stands is never narrowed into one that can.
    const auto charge = [this](const lane::TransactionData& d) -> Result<std::uint32_t> {
        auto amount = payment::ChargeAmount(d.Price, d.Fine);
        if (!amount) {
            log.Errorf("refusing to charge rate %d plus fine %d: %s", d.Price, d.Fine,
                       payment::AmountErrorText(amount.error()));
            return Fail("invalid amount");
        }
        return *amount;
    };
    struct Records {
        lane::TransactionData temp, current;
    };
    // Both copies are taken in one access, so they belong to the same moment.
    const Records records =
        flag.with([](const lane::LaneData& d) { return Records{d.visit.charge, d.visit.gate}; });
    const lane::TransactionData& temp = records.temp;
    const lane::TransactionData& current = records.current;
    if (!signals_.Loop1()) return Fail("loop 1 no vehicle");
    // Either copy may end up being charged, so both ids are checked.
    if (chargedAtStart(temp.TransactionId) || chargedAtStart(current.TransactionId)) {
        log.Error("transaction already charged before the restart: not charged again");
        return Fail("transaction already charged");
    }
    if (!ValidForPayment(current)) {
        if (!ValidForPayment(temp)) {
            log.Info("both transaction not valid");
            return Fail("temporary session is invalid");
        }
        log.Info("there's no temporary session update. new transaction is invalid");
        return charge(temp);
    }
    // For the same visit the charging copy is used as it stands, with no update from the gate's.
    if (lane::SameVisit(temp, current)) return charge(temp);
    log.Info("update temporary data");
    // The charge is for exactly the visit checked above, whatever has changed since.
    return charge(flag.with([&](lane::LaneData& d) {
        lane::CopyVisit(d.visit.charge, current);
        return d.visit.charge;
    }));
}

// Returns true when no payment is under way or it ends within the limit, and false when the limit
// passes first. The wait releases the mutex, which endPaymentInFlight needs to clear the flag, and
// the condition is tested again after each wake-up.
bool Controller::awaitNoPaymentInFlight(std::chrono::milliseconds limit) {
    std::unique_lock lock(paymentMutex_);
    if (!paymentInFlight_) return true;
    log.Warn("a card payment is in flight: waiting for it before ending");
    return paymentIdle_.wait_for(lock, limit, [this] { return !paymentInFlight_; });
}

}  // namespace virerud::control
