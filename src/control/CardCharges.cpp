// Decides what keeps a card charge from being lost or made twice: the amount charged for which
// visit, taken as one value before the deduct goes out and used for every record of it; the
// intent written first; the settlement and exit rows written before anything else; a visit
// that cannot end while its charge's outcome is unknown; charges left open settled with the
// reader before the next one and at start; and no deliberate process end while one is under way.

#include "control/CardCharges.hpp"

#include "companion/CompanionSocket.hpp"
#include "control/LaneState.hpp"
#include "payment/Amount.hpp"
#include "payment/files/DeductIntents.hpp"
#include "payment/files/DurableFile.hpp"
#include "payment/files/LogCSVService.hpp"
#include "payment/files/Settlement.hpp"

#include <algorithm>
#include <charconv>

namespace virerud::control {

using namespace std::chrono_literals;
using payment::ChargeEvidence;
using payment::files::DeductIntent;

namespace {

bool ValidForPayment(const lane::TransactionData& d) {
    return !d.TransactionId.empty() && !d.InDateLocal.empty() && !d.LicensePlate.empty() && d.LprDetected &&
           !(d.Price + d.Fine).IsZero();
}

std::int64_t Number(const std::string& text, std::int64_t otherwise) {
    std::int64_t n = otherwise;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    return ec == std::errc{} && end == text.data() + text.size() ? n : otherwise;
}

constexpr std::string_view kLaneNoAnswer = "the lane did not answer";

std::chrono::system_clock::time_point RequestedAt(const DeductIntent& intent) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(Number(intent.Time, 0)));
}

}  // namespace

DeductIntent ChargeAttempt::Intent() const {
    return DeductIntent{
        trxId,
        ticketId,
        cardType,
        cardNumber,
        plate,
        date,
        outDate,
        rate.Digits(),
        fine.Digits(),
        std::to_string(amount),
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(requested.time_since_epoch()).count())};
}

payment::files::SettlementData SettlementRowOf(const DeductIntent& i, const std::string& settlement) {
    return payment::files::SettlementData{i.TrxId,       i.TicketId,   i.OutDate, i.CardType,  i.CardNumber,
                                          i.ParkingRate, i.AmountFine, i.Amount,  settlement, ""};
}

payment::files::GateOutData ExitRowOf(const std::string& gateId, const DeductIntent& i, const std::string& settlement) {
    return payment::files::GateOutData{gateId,        i.TrxId, settlement,    i.CardType,   i.CardNumber, i.PlateNumber,
                                       i.Date,        "",      i.ParkingRate, i.AmountFine, i.Amount};
}

CardCharges::CardCharges(logger::LoggerSync& log, LaneState& lane, LaneSignals& signals, HelpDesk& help,
                         lane::Core& core)
    : log_(log), lane_(lane), signals_(signals), help_(help), core_(core) {}

void CardCharges::UseFiles(std::unique_ptr<payment::files::DeductIntents> intents,
                           payment::files::LogCSVService& exitRows, companion::CompanionSocket& companion) {
    intents_ = std::move(intents);
    exitRows_ = &exitRows;
    companion_ = &companion;
}

bool CardCharges::BeginExitRow(const payment::files::GateOutData& row) {
    // On the card session's thread, whoever asks.
    return records_.Do([&] {
        companion_->CsvStateWait();
        (void)companion_->SetGetCsvState("busy");
        return exitRows_->WriteData(row).has_value();
    }, core_);
}

void CardCharges::EndExitRow(const payment::files::GateOutData& row, bool delivered) {
    // On the card session's thread, whoever asks.
    records_.Do([&] {
        // Only this exit's own row goes: when it was never written, the last row is another,
        // still undelivered exit.
        if (delivered) (void)exitRows_->RemoveData(row);
        (void)companion_->SetGetCsvState("idle");
    }, core_);
}

Result<std::uint32_t> CardCharges::AmountToCharge() {
    // A loop that does not take the step (stopping, or its queue full) charges nothing now; the
    // session asks again at its next poll.
    auto amount = core_.Call([this] { return amountOnLoop(); });
    if (!amount) return Fail(std::string(kLaneNoAnswer));
    return std::move(*amount);
}

Result<> CardCharges::openCharge(std::uint64_t visit) {
    const std::optional<bool> opened = core_.Call([this, visit] { return lane_.flag.OpenCharge(visit); });
    if (!opened) return Fail(std::string(kLaneNoAnswer));
    if (!*opened) return Fail("the visit has ended");
    return {};
}

void CardCharges::closeCharge() {
    // The charge's outcome is known: the mark goes even when the loop does not take the step,
    // or the visit could never end. The lane's lock still guards it then.
    if (!core_.Call([this] { lane_.flag.CloseCharge(); })) lane_.flag.CloseCharge();
}

Result<std::uint32_t> CardCharges::amountOnLoop() {
    // A rate that cannot be charged as it stands is never narrowed into one that can.
    const auto charge = [this](const lane::TransactionData& d, std::uint64_t visit) -> Result<std::uint32_t> {
        auto amount = payment::ChargeAmount(d.Price.whole(), d.Fine.whole());
        if (!amount) {
            log_.Errorf("refusing to charge rate %d plus fine %d: %s", d.Price.whole(), d.Fine.whole(),
                        payment::AmountErrorText(amount.error()));
            return Fail("invalid amount");
        }
        ChargeAttempt attempt;
        attempt.visit = visit;
        attempt.trxId = d.TransactionId;
        attempt.ticketId = d.TicketId;
        attempt.plate = d.LicensePlate;
        attempt.date = d.InDateLocal;
        attempt.outDate = d.OutDate;
        attempt.rate = d.Price;
        attempt.fine = d.Fine;
        attempt.amount = *amount;
        std::lock_guard lock(mu_);
        prepared_ = std::move(attempt);
        return *amount;
    };
    struct Records {
        lane::TransactionData temp, current;
        std::uint64_t visit = 0;
    };
    const Records records = lane_.flag.with(
        [](const lane::LaneData& d) { return Records{d.visit.charge, d.visit.gate, d.visitCount}; });
    const lane::TransactionData& temp = records.temp;
    const lane::TransactionData& current = records.current;
    if (!signals_.Loop1()) return Fail("loop 1 no vehicle");
    if (chargedBefore(temp.TransactionId) || chargedBefore(current.TransactionId)) {
        log_.Error("transaction already charged before the restart: not charged again");
        return Fail("transaction already charged");
    }
    if (PaidByQris(temp.TransactionId) || PaidByQris(current.TransactionId))
        return Fail("transaction already paid by QRIS");
    if (!ValidForPayment(current)) {
        if (!ValidForPayment(temp)) {
            log_.Info("both transaction not valid");
            return Fail("temporary session is invalid");
        }
        log_.Info("there's no temporary session update. new transaction is invalid");
        return charge(temp, records.visit);
    }
    if (lane::SameVisit(temp, current)) return charge(temp, records.visit);
    log_.Info("update temporary data");
    // The charge is for exactly the visit checked above, whatever has changed since.
    const Records updated = lane_.flag.with([&](lane::LaneData& d) {
        lane::CopyVisit(d.visit.charge, current);
        return Records{d.visit.charge, {}, d.visitCount};
    });
    return charge(updated.temp, updated.visit);
}

Result<> CardCharges::OpenIntent(const std::string& cardType, const std::string& cardNumber, std::uint32_t amount,
                                std::chrono::system_clock::time_point requested,
                                const payment::ChargeLookup& lookup) {
    std::optional<ChargeAttempt> prepared;
    {
        std::lock_guard lock(mu_);
        prepared = std::exchange(prepared_, std::nullopt);
    }
    if (prepared && PaidByQris(prepared->trxId)) return Fail("transaction already paid by QRIS");
    if (!prepared || prepared->amount != amount) return Fail("no charge prepared for this amount");
    ChargeAttempt attempt = std::move(*prepared);
    attempt.cardType = cardType;
    attempt.cardNumber = cardNumber;
    attempt.requested = requested;
    if (intents_) {
        // A charge whose settlement row has nowhere to go is not made.
        if (auto writable = payment::files::SettlementWritable(
                std::string(payment::files::kSettlementDirectory),
                payment::files::SettlementFileName(lane_.params.gate().GateID));
            !writable)
            return writable;
        // The reader's last transaction is what tells an earlier charge left open: asked now,
        // before this charge replaces it.
        for (Leftover& left : leftovers_) {
            if (left.unprovable) continue;
            const payment::ChargeFound found = lookup ? lookup(left.intent.CardNumber,
                                                                static_cast<std::uint32_t>(Number(left.intent.Amount, 0)),
                                                                RequestedAt(left.intent))
                                                      : payment::ChargeFound{};
            if (settle(left, found, "before the next deduct") == Settle::NoAnswer)
                return Fail("an earlier charge is not settled yet");
        }
        std::erase_if(leftovers_, [](const Leftover& l) { return l.settled; });
        if (chargedBefore(attempt.trxId)) {
            log_.Error("transaction already charged before the restart: not charged again");
            return Fail("transaction already charged");
        }
    }
    // The visit cannot end from here until the outcome is known; one that ended meanwhile is
    // not charged.
    if (auto opened = openCharge(attempt.visit); !opened) return opened;
    bool ending = false;
    {
        std::lock_guard lock(mu_);
        ending = ending_;
        if (!ending) {
            inFlight_ = true;
            unknown_ = false;
            goneTold_ = false;
        }
    }
    if (ending) {
        closeCharge();
        return Fail("the lane is stopping");
    }
    if (intents_) {
        if (auto opened = intents_->Open(attempt.Intent()); !opened) {
            endCharge();
            return opened;
        }
    }
    std::lock_guard lock(mu_);
    open_ = std::move(attempt);
    return {};
}

std::optional<ChargeAttempt> CardCharges::Attempt() {
    std::lock_guard lock(mu_);
    return open_;
}

void CardCharges::closeIntent(const DeductIntent& intent) {
    if (!intents_) return;
    if (auto closed = intents_->Close(intent); !closed) log_.Errorf("deduct intent not closed: %v", closed.error());
}

void CardCharges::endCharge() {
    // The process end that waits for this need not wait for the loop too.
    {
        std::lock_guard lock(mu_);
        inFlight_ = false;
        unknown_ = false;
        ended_ = true;
    }
    idle_.notify_all();
    closeCharge();
}

void CardCharges::EndInFlight() { endCharge(); }

void CardCharges::ChargeRefused() {
    // On the card session's thread, whoever asks.
    records_.Do([&] {
        std::optional<ChargeAttempt> attempt;
        {
            std::lock_guard lock(mu_);
            attempt = std::exchange(open_, std::nullopt);
        }
        if (attempt) closeIntent(attempt->Intent());
        endCharge();
    }, core_);
}

void CardCharges::OutcomeUnknown(bool vehicleGone) {
    {
        std::lock_guard lock(mu_);
        unknown_ = true;
    }
    if (vehicleGone) VehicleLeft();
}

bool CardCharges::OutcomeStillUnknown() {
    std::lock_guard lock(mu_);
    return open_ && unknown_;
}

void CardCharges::VehicleLeft() {
    std::optional<ChargeAttempt> attempt;
    {
        std::lock_guard lock(mu_);
        if (!open_ || !unknown_ || std::exchange(goneTold_, true)) return;
        attempt = open_;
    }
    log_.Errorf("vehicle left with the card %s charge of %d unresolved: operator called", attempt->cardNumber,
                attempt->amount);
    (void)help_.RaiseForCharge(attempt->trxId, attempt->plate, attempt->cardNumber, attempt->amount);
}

void CardCharges::OutcomeUnresolved() {
    // On the card session's thread, whoever asks.
    records_.Do([&] {
        std::optional<ChargeAttempt> attempt;
        bool told = false;
        {
            std::lock_guard lock(mu_);
            attempt = std::exchange(open_, std::nullopt);
            told = goneTold_;
        }
        if (attempt) {
            const DeductIntent intent = attempt->Intent();
            // Kept open: the reader settles it before the next deduct, or the next start does.
            log_.Errorf("deduct of transaction %s: outcome unknown, kept open", attempt->trxId);
            if (!told) raiseForCharge(intent);
            if (intents_) (void)intents_->Told(intent);
            leftovers_.push_back(Leftover{intent, true, false});
        } else {
            help_.RaiseLogged("help");
        }
        endCharge();
    }, core_);
}

void CardCharges::ChargeMade() {
    // The outcome is known: the visit may end; the intent stays until the rows are judged.
    endCharge();
}

void CardCharges::ChargeKept(bool recorded) {
    // On the card session's thread, whoever asks.
    records_.Do([&] {
        std::optional<ChargeAttempt> attempt;
        {
            std::lock_guard lock(mu_);
            attempt = std::exchange(open_, std::nullopt);
        }
        if (!attempt) return;
        const DeductIntent intent = attempt->Intent();
        if (recorded) {
            closeIntent(intent);
            return;
        }
        // Neither row nor report holds the charge: the intent is all there is of it.
        log_.Errorf("card charge of transaction %s recorded nowhere: kept open", attempt->trxId);
        Leftover left{intent, false, false};
        tellOnce(left, "its rows could not be written");
        leftovers_.push_back(std::move(left));
    }, core_);
}

void CardCharges::AfterOutcome() {
    {
        std::lock_guard lock(mu_);
        if (!std::exchange(ended_, false)) return;
    }
    if (onEnded_) onEnded_();
}

void CardCharges::QrisPaid(const std::string& trxId) {
    if (trxId.empty()) return;
    std::lock_guard lock(mu_);
    if (std::find(qrisPaid_.begin(), qrisPaid_.end(), trxId) != qrisPaid_.end()) return;
    qrisPaid_.push_back(trxId);
    // A lane serves one vehicle at a time: the last few are all that can still come back.
    if (qrisPaid_.size() > 16) qrisPaid_.erase(qrisPaid_.begin());
}

bool CardCharges::PaidByQris(const std::string& trxId) {
    std::lock_guard lock(mu_);
    return !trxId.empty() && std::find(qrisPaid_.begin(), qrisPaid_.end(), trxId) != qrisPaid_.end();
}

bool CardCharges::SaveSettlementRow(payment::files::SettlementData row) {
    // On the card session's thread, whoever asks.
    return records_.Do([&] {
        const std::string fileName = payment::files::SettlementFileName(lane_.params.gate().GateID);
        row.CodeIdentifier = fileName;
        if (auto saved = payment::files::SaveSettlementData(row, std::string(payment::files::kSettlementDirectory),
                                                            fileName, &log_);
            !saved) {
            log_.Errorf("Failed to save settlement data: %s", saved.error());
            // The exit row carries the same settlement record; the operator completes the file.
            help_.RaiseLogged("help");
            return false;
        }
        return true;
    }, core_);
}

void CardCharges::RepairSettlementFile() {
    // Only the day's file takes appends; a row torn by a crash would swallow the next one.
    const std::string path = std::string(payment::files::kSettlementDirectory) +
                             payment::files::SettlementFileName(lane_.params.gate().GateID);
    auto repaired = payment::files::RepairTornTail(path, path + ".torn");
    if (!repaired)
        log_.Errorf("settlement file repair error: %v", repaired.error());
    else if (repaired->bytes > 0)
        log_.Warnf("torn last line of %s (%d bytes) moved to %s.torn", path, repaired->bytes, path);
}

bool CardCharges::FirstRefusalOfVisit(const std::string& trxId) {
    std::lock_guard lock(mu_);
    if (refusedVisit_ && *refusedVisit_ == trxId) return false;
    refusedVisit_ = trxId;
    return true;
}

void CardCharges::ChargedWithoutExit(const std::string& trxId) {
    log_.Errorf("card charged for transaction %s but no vehicle to let out: operator called", trxId);
    help_.RaiseLogged("help");
}

bool CardCharges::chargedBefore(const std::string& trxId) {
    std::lock_guard lock(mu_);
    return !trxId.empty() && std::find(chargedBefore_.begin(), chargedBefore_.end(), trxId) != chargedBefore_.end();
}

void CardCharges::raiseForCharge(const DeductIntent& intent) {
    (void)help_.RaiseForCharge(intent.TrxId, intent.PlateNumber, intent.CardNumber, Number(intent.Amount, 0));
}

void CardCharges::tellOnce(Leftover& left, const std::string& why) {
    if (left.told) return;
    left.told = true;
    log_.Errorf("pending deduct of transaction %s: %s, operator called", left.intent.TrxId, why);
    raiseForCharge(left.intent);
    if (intents_) (void)intents_->Told(left.intent);
}

bool CardCharges::recordFound(const DeductIntent& intent, const paymentreader::Transaction& charge) {
    // The run or visit that made it may have written either row already: each is written once.
    const std::string directory(payment::files::kSettlementDirectory);
    const std::string gateId = lane_.params.gate().GateID;
    bool settled = false;
    for (const auto day : {RequestedAt(intent), std::chrono::system_clock::now()}) {
        auto there = payment::files::SettlementRecorded(directory, payment::files::SettlementFileName(gateId, day),
                                                        intent.TrxId, charge.Raw);
        settled = settled || (there && *there);
    }
    bool recorded = settled;
    if (!settled) recorded = SaveSettlementRow(SettlementRowOf(intent, charge.Raw));
    const payment::files::GateOutData exitRow = ExitRowOf(gateId, intent, charge.Raw);
    if (auto present = exitRows_->HasData(exitRow); present && *present) {
        recorded = true;
    } else {
        recorded = BeginExitRow(exitRow) || recorded;
        EndExitRow(exitRow, false);
    }
    return recorded;
}

CardCharges::Settle CardCharges::settle(Leftover& left, const payment::ChargeFound& found, const char* when) {
    const DeductIntent& intent = left.intent;
    switch (found.evidence) {
    case ChargeEvidence::NotCharged:
        log_.Infof("pending deduct of transaction %s: no charge found, closed", intent.TrxId);
        closeIntent(intent);
        left.settled = true;
        return Settle::Settled;
    case ChargeEvidence::Charged: {
        log_.Errorf("pending deduct of transaction %s: the card was charged, recorded for later delivery", intent.TrxId);
        {
            std::lock_guard lock(mu_);
            chargedBefore_.push_back(intent.TrxId);
        }
        // With neither row on disk the intent stays open for the next try.
        if (!recordFound(intent, found.trx)) {
            tellOnce(left, "its rows could not be written");
            return Settle::KeptOpen;
        }
        closeIntent(intent);
        ChargedWithoutExit(intent.TrxId);
        left.settled = true;
        return Settle::Settled;
    }
    case ChargeEvidence::Unprovable:
        left.unprovable = true;
        tellOnce(left, std::string("the reader's last transaction is a later one, kept open ") + when);
        return Settle::KeptOpen;
    case ChargeEvidence::NoAnswer: break;
    }
    // Maybe charged: kept open, never charged again in this visit, and the operator checks the card.
    log_.Errorf("pending deduct of transaction %s: the reader does not tell whether the card was charged, kept open",
                intent.TrxId);
    {
        std::lock_guard lock(mu_);
        chargedBefore_.push_back(intent.TrxId);
    }
    tellOnce(left, "the reader does not answer");
    return Settle::NoAnswer;
}

void CardCharges::Reconcile(const payment::ChargeLookup& find) {
    if (!intents_) return;
    auto pending = intents_->PendingWithNotes();
    if (!pending) {
        log_.Errorf("deduct intents unreadable: %v", pending.error());
        return;
    }
    for (payment::files::PendingIntent& p : *pending) {
        Leftover left{std::move(p.intent), p.told, false};
        const std::int64_t amount = Number(left.intent.Amount, -1);
        payment::ChargeFound found;
        if (amount >= 0 && amount <= payment::kReaderMaxAmount)
            found = find(left.intent.CardNumber, static_cast<std::uint32_t>(amount), RequestedAt(left.intent));
        if (settle(left, found, "at start") != Settle::Settled) leftovers_.push_back(std::move(left));
    }
}

bool CardCharges::AwaitNoneInFlight(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    ending_ = true;
    if (!inFlight_) return true;
    log_.Warn("a card payment is in flight: waiting for it before ending");
    return idle_.wait_for(lock, limit, [this] { return !inFlight_; });
}

}  // namespace virerud::control
