// Decides what keeps a card charge from being lost: the amount charged for which visit, the
// intent written before the deduct goes out, the settlement and exit rows written before
// anything else, the intents a crash left open settled at start, and no deliberate process end
// while a charge is under way.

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

namespace {

bool ValidForPayment(const lane::TransactionData& d) {
    return !d.TransactionId.empty() && !d.InDateLocal.empty() && !d.LicensePlate.empty() && d.LprDetected &&
           d.Price + d.Fine != 0;
}

}  // namespace

CardCharges::CardCharges(logger::LoggerSync& log, LaneState& lane, LaneSignals& signals, HelpDesk& help)
    : log_(log), lane_(lane), signals_(signals), help_(help) {}

void CardCharges::UseFiles(std::unique_ptr<payment::files::DeductIntents> intents,
                           payment::files::LogCSVService& exitRows, companion::CompanionSocket& companion) {
    intents_ = std::move(intents);
    exitRows_ = &exitRows;
    companion_ = &companion;
}

bool CardCharges::BeginExitRow(const payment::files::GateOutData& row) {
    companion_->CsvStateWait();
    (void)companion_->SetGetCsvState("busy");
    return exitRows_->WriteData(row).has_value();
}

void CardCharges::EndExitRow(const payment::files::GateOutData& row, bool delivered) {
    // Only this exit's own row goes: when it was never written, the last row is another,
    // still undelivered exit.
    if (delivered) (void)exitRows_->RemoveData(row);
    (void)companion_->SetGetCsvState("idle");
}

Result<> CardCharges::OpenIntent(const std::string& cardType, const std::string& cardNumber, std::uint32_t amount,
                                std::chrono::system_clock::time_point requested) {
    const lane::TransactionData temp = lane_.flag.ChargeSnapshot();
    payment::files::DeductIntent intent{
        temp.TransactionId, temp.TicketId,           cardType,
        cardNumber,         temp.LicensePlate,       temp.InDateLocal,
        temp.OutDate,       std::to_string(temp.Price), std::to_string(temp.Fine),
        std::to_string(amount),
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(requested.time_since_epoch()).count())};
    if (!intents_) return {};
    // A charge whose settlement row has nowhere to go is not made.
    if (auto writable = payment::files::SettlementWritable(std::string(payment::files::kSettlementDirectory),
                                                           payment::files::SettlementFileName(lane_.params.gate().GateID));
        !writable)
        return writable;
    {
        std::lock_guard lock(mu_);
        if (ending_) return Fail("the lane is stopping");
        inFlight_ = true;
    }
    if (auto opened = intents_->Open(intent); !opened) {
        EndInFlight();
        return opened;
    }
    std::lock_guard lock(mu_);
    open_ = std::move(intent);
    return {};
}

void CardCharges::CloseIntent() {
    std::optional<payment::files::DeductIntent> intent;
    {
        std::lock_guard lock(mu_);
        intent = std::exchange(open_, std::nullopt);
    }
    if (!intent) return;
    if (auto closed = intents_->Close(*intent); !closed)
        log_.Errorf("deduct intent not closed: %v", closed.error());
}

void CardCharges::EndInFlight() {
    {
        std::lock_guard lock(mu_);
        inFlight_ = false;
    }
    idle_.notify_all();
}

bool CardCharges::SaveSettlementRow(payment::files::SettlementData row) {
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

bool CardCharges::chargedAtStart(const std::string& trxId) {
    std::lock_guard lock(mu_);
    return !trxId.empty() && std::find(chargedAtStart_.begin(), chargedAtStart_.end(), trxId) != chargedAtStart_.end();
}

void CardCharges::Reconcile(const FindCharge& find) {
    if (!intents_) return;
    auto pending = intents_->Pending();
    if (!pending) {
        log_.Errorf("deduct intents unreadable: %v", pending.error());
        return;
    }
    for (const payment::files::DeductIntent& intent : *pending) {
        std::int64_t seconds = 0, amount = -1;
        std::from_chars(intent.Time.data(), intent.Time.data() + intent.Time.size(), seconds);
        std::from_chars(intent.Amount.data(), intent.Amount.data() + intent.Amount.size(), amount);
        const auto requested = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
        Result<std::optional<paymentreader::Transaction>> found = std::nullopt;
        if (amount >= 0 && amount <= payment::kReaderMaxAmount)
            found = find(intent.CardNumber, static_cast<std::uint32_t>(amount), requested);
        if (!found) {
            // Maybe charged: kept open for the next start, never charged again in this visit,
            // and the operator checks the card.
            log_.Errorf("pending deduct of transaction %s: the reader does not tell whether the card was charged, "
                        "kept open",
                        intent.TrxId);
            {
                std::lock_guard lock(mu_);
                chargedAtStart_.push_back(intent.TrxId);
            }
            help_.RaiseLogged("help");
            continue;
        }
        const std::optional<paymentreader::Transaction>& charge = *found;
        if (!charge) {
            log_.Infof("pending deduct of transaction %s: no charge found, closed", intent.TrxId);
            (void)intents_->Close(intent);
            continue;
        }
        log_.Errorf("pending deduct of transaction %s: the card was charged, recorded for later delivery", intent.TrxId);
        // The run that crashed may have written either row already: each is written once.
        const std::string directory(payment::files::kSettlementDirectory);
        bool settled = false;
        for (const auto day : {requested, std::chrono::system_clock::now()}) {
            auto there = payment::files::SettlementRecorded(
                directory, payment::files::SettlementFileName(lane_.params.gate().GateID, day), intent.TrxId, charge->Raw);
            settled = settled || (there && *there);
        }
        bool recorded = settled;
        if (!settled)
            recorded = SaveSettlementRow(payment::files::SettlementData{intent.TrxId, intent.TicketId, intent.OutDate,
                                                                        intent.CardType, intent.CardNumber,
                                                                        intent.ParkingRate, intent.AmountFine,
                                                                        intent.Amount, charge->Raw, ""});
        const payment::files::GateOutData exitRow{lane_.params.gate().GateID,      intent.TrxId,       charge->Raw,
                                                  intent.CardType,    intent.CardNumber,  intent.PlateNumber,
                                                  intent.Date,        "",                 intent.ParkingRate,
                                                  intent.AmountFine,  intent.Amount};
        if (auto present = exitRows_->HasData(exitRow); present && *present) {
            recorded = true;
        } else {
            recorded = BeginExitRow(exitRow) || recorded;
            EndExitRow(exitRow, false);
        }
        // With neither row on disk the intent stays open for the next start to try again.
        if (recorded) (void)intents_->Close(intent);
        {
            std::lock_guard lock(mu_);
            chargedAtStart_.push_back(intent.TrxId);
        }
        ChargedWithoutExit(intent.TrxId);
    }
}

Result<std::uint32_t> CardCharges::AmountToCharge() {
    // A rate that cannot be charged as it stands is never narrowed into one that can.
    const auto charge = [this](const lane::TransactionData& d) -> Result<std::uint32_t> {
        auto amount = payment::ChargeAmount(d.Price, d.Fine);
        if (!amount) {
            log_.Errorf("refusing to charge rate %d plus fine %d: %s", d.Price, d.Fine,
                        payment::AmountErrorText(amount.error()));
            return Fail("invalid amount");
        }
        return *amount;
    };
    struct Records {
        lane::TransactionData temp, current;
    };
    const Records records =
        lane_.flag.with([](const lane::LaneData& d) { return Records{d.visit.charge, d.visit.gate}; });
    const lane::TransactionData& temp = records.temp;
    const lane::TransactionData& current = records.current;
    if (!signals_.Loop1()) return Fail("loop 1 no vehicle");
    if (chargedAtStart(temp.TransactionId) || chargedAtStart(current.TransactionId)) {
        log_.Error("transaction already charged before the restart: not charged again");
        return Fail("transaction already charged");
    }
    if (!ValidForPayment(current)) {
        if (!ValidForPayment(temp)) {
            log_.Info("both transaction not valid");
            return Fail("temporary session is invalid");
        }
        log_.Info("there's no temporary session update. new transaction is invalid");
        return charge(temp);
    }
    if (lane::SameVisit(temp, current)) return charge(temp);
    log_.Info("update temporary data");
    // The charge is for exactly the visit checked above, whatever has changed since.
    return charge(lane_.flag.with([&](lane::LaneData& d) {
        lane::CopyVisit(d.visit.charge, current);
        return d.visit.charge;
    }));
}

bool CardCharges::AwaitNoneInFlight(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    ending_ = true;
    if (!inFlight_) return true;
    log_.Warn("a card payment is in flight: waiting for it before ending");
    return idle_.wait_for(lock, limit, [this] { return !inFlight_; });
}

}  // namespace virerud::control
