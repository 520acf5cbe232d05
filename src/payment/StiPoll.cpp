// One poll of the card payment session.

#include "payment/STI.hpp"

#include "lib/logger/GoFormat.hpp"
#include "platform/file/File.hpp"

#include <ctime>
#include <vector>

namespace virerud::payment {

namespace {

using paymentreader::DeductRefusal;
using paymentreader::ReaderFault;

constexpr std::string_view kDroppedForReset = "card reader answer dropped: the visit was reset meanwhile";

// "2025-12-14 09:15:30 +0700 WIB"
std::string DeductTimeText(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buffer[64];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
    return std::string(buffer, n);
}

struct PendingAlert {
    std::string message;
    std::string code;
};

DeductOutcome Failure(CardError error, bool visitEnded = false) {
    DeductOutcome outcome;
    outcome.error = std::move(error);
    outcome.visitEnded = visitEnded;
    return outcome;
}

}  // namespace

bool STI::Poll() {
    std::lock_guard exchange(readerMu_);
    RunRequestedCommands();
    const bool vehicle = VisitWantsPolling();

    std::unique_lock lock(mu_);
    const std::uint64_t visit = visit_;
    // A charge whose outcome is unknown is looked up until it is known or given up, also for a
    // vehicle that has gone: its visit cannot end before.
    if (unresolved_ && !unresolved_->reported) {
        ResolvePending(lock, visit);
        return true;
    }
    if (!vehicle) return false;
    if (state_ == CardSessionState::Readcard)
        PollReadcard(lock, visit);
    else if (state_ == CardSessionState::Deduct)
        PollDeduct(lock, visit);
    return true;
}

void STI::Hand(std::unique_lock<std::mutex>& lock, DeductOutcome outcome) {
    const DeductCallback cb = deductCb_;
    lock.unlock();
    if (cb) cb(outcome);
}

void STI::PollReadcard(std::unique_lock<std::mutex>& lock, std::uint64_t visit) {
    const LoopCallback lprDetected = isLprDetected_;
    lock.unlock();
    const bool plate = lprDetected && lprDetected();
    lock.lock();
    if (!plate) return;
    log_->Infof("payment: %s | checked: %v", CardSessionStateText(state_), checked_);
    if (checked_) return;

    lock.unlock();
    auto card = reader_->CheckBalance();
    lock.lock();
    if (!card) log_->Errorf("%v", card.error());
    // The next vehicle is not told to pay by QRIS, nor is its visit handed this one's card.
    if (visit_ != visit) {
        log_->Warn(std::string(kDroppedForReset));
        return;
    }
    if (!card) {
        lock.unlock();
        if (card.error().kind == ReaderFault::NoAnswer)
            (void)Alert("silahkan scan tiket dan melakukan pembayaran menggunakan QRIS", "911", icons_.PembayaranQRIS);
        return;
    }

    checked_ = true;
    const std::string type(card->Type.String());
    log_->Infof("Detected type: %s | number: %s | balance: Rp %d \n", type, card->Number, card->Balance);
    const ReadcardCallback cb = readcardCb_;
    lock.unlock();
    if (cb) cb(type, card->Number, card->Balance);
}

void STI::PollDeduct(std::unique_lock<std::mutex>& lock, std::uint64_t visit) {
    log_->Infof("payment: %s | paid: %v", CardSessionStateText(state_), paid_);
    if (paid_) return;
    if (unresolved_) {
        ResolvePending(lock, visit);
        return;
    }

    const TempAmountCallback amountOf = getTempAmount_;
    const DeductIntentCallback recordIntent = recordIntent_;
    lock.unlock();
    auto amount = amountOf ? amountOf() : Result<std::uint32_t>(Fail("temporary session is invalid"));
    lock.lock();
    tempAmount_ = amount.value_or(0);
    if (!amount) {
        log_->Error(amount.error().text);
        return;
    }
    const std::uint32_t charge = tempAmount_;

    lock.unlock();
    auto card = reader_->CheckBalance();
    lock.lock();
    if (!card) log_->Error(card.error().text);
    // Nothing has been charged yet: what the reader said belongs to no visit now.
    if (visit_ != visit) {
        log_->Warn(std::string(kDroppedForReset));
        return;
    }
    if (!card) {
        const bool timedOut = card.error().kind == ReaderFault::NoAnswer;
        const DeductCallback cb = deductCb_;
        lock.unlock();
        if (!cb) return;
        if (timedOut) cb(Failure(CardError(CardErrorKind::ReadTimeout, card.error().text)));
        cb(Failure(CardError(CardErrorKind::NoCard, kNoCard)));
        return;
    }
    const std::string type(card->Type.String());
    if (card->Balance < charge) {
        log_->Errorf("balance insufficient, card bal is Rp %d but the fee is %d", card->Balance, charge);
        CardError insufficient(CardErrorKind::Refused, "011004");
        insufficient.refusal = DeductRefusal::InsufficientBalance;
        DeductOutcome outcome = Failure(std::move(insufficient));
        outcome.cardType = type;
        outcome.cardNumber = card->Number;
        outcome.balance = card->Balance;
        Hand(lock, std::move(outcome));
        return;
    }

    // Shown on a task of its own so the display does not delay the deduct.
    if (ui_) {
        const std::string message = logger::Sprintf(
            "Proses Pemotongan Saldo\nMohon tahan kartu hingga proses selesai\n\nBank: %s\nNomor:%s\n", type,
            card->Number);
        AlertAside([ui = ui_, message] { (void)ui(message, "", ""); });
    }

    const Attempt attempt{type, card->Number, card->Balance, charge, reader_->StampTime()};
    lock.unlock();
    if (recordIntent) {
        const ChargeLookup lookup = [this](const std::string& number, std::uint32_t amount,
                                           std::chrono::system_clock::time_point requested) {
            return FindChargeLocked(number, amount, requested);
        };
        if (auto recorded = recordIntent(type, card->Number, charge, attempt.requested, lookup); !recorded) {
            // A charge that could not be found again after a crash is never made.
            lock.lock();
            log_->Errorf("deduct refused, the charge cannot be recorded: %v", recorded.error());
            DeductOutcome outcome =
                Failure(CardError(CardErrorKind::NotRecorded, kDeductNotRecorded), visit_ != visit);
            outcome.cardType = type;
            outcome.cardNumber = card->Number;
            outcome.balance = card->Balance;
            Hand(lock, std::move(outcome));
            return;
        }
    }
    // From here the card may be charged: whatever comes back is handed on, also when the visit
    // has been reset meanwhile, so that the charge is recorded.
    const paymentreader::DeductResult result = reader_->Deduct(charge);
    lock.lock();
    const bool ended = visit_ != visit;
    using paymentreader::DeductCertainty;
    if (result.certainty == DeductCertainty::Unknown ||
        (result.certainty == DeductCertainty::Fallback && !Matches(result.transaction, attempt))) {
        if (result.certainty == DeductCertainty::Fallback)
            log_->Errorf("deduct fallback record does not match this charge: card %s amount %d",
                         result.transaction.CardNumber, result.transaction.DeductAmount);
        Indeterminate(lock, attempt, ended);
        return;
    }
    if (result.error) {
        log_->Errorf("deduct failed : %v", *result.error);
        Hand(lock, Failure(CardRefusal(*result.error), ended));
        return;
    }
    Accept(lock, result.transaction, charge, ended);
}

// For a request of 5000 at 09:15:30, a record of 5000 on the same card at 09:15:30 matches and one
// from 09:10:00 does not. The empty check keeps two missing card numbers from counting as the same
// card.
bool STI::Matches(const paymentreader::Transaction& trx, const Attempt& attempt) {
    return !trx.CardNumber.empty() && trx.CardNumber == attempt.cardNumber && trx.DeductAmount == attempt.amount &&
           trx.DateTime >= attempt.requested;
}

// tempDeduct_ covers this process; the raw text also covers a restart. An empty lastAcceptedRaw_
// means no history and must not match a record without raw text.
bool STI::AlreadyAccepted(const paymentreader::Transaction& trx) const {
    return trx == tempDeduct_ || (!lastAcceptedRaw_.empty() && trx.Raw == lastAcceptedRaw_);
}

void STI::Indeterminate(std::unique_lock<std::mutex>& lock, const Attempt& attempt, bool visitEnded) {
    // The card may well have been charged: no second deduct in this visit until a record of this
    // charge is found, or the visit ends.
    log_->Errorf("deduct outcome unknown: card %s amount %d, asking the reader for its last transaction",
                 attempt.cardNumber, attempt.amount);
    if (visitEnded) {
        log_->Error("visit ended with a deduct outcome never learnt");
    } else {
        const auto now = std::chrono::steady_clock::now();
        unresolved_ = Unresolved{attempt, now + options_.resolveInterval, now + options_.resolveFor};
    }
    Hand(lock, Failure(CardError(CardErrorKind::OutcomeUnknown, kDeductOutcomeUnknown), visitEnded));
}

void STI::ResolvePending(std::unique_lock<std::mutex>& lock, std::uint64_t visit) {
    if (unresolved_->reported || std::chrono::steady_clock::now() < unresolved_->nextAsk) return;
    const Attempt attempt = unresolved_->attempt;
    lock.unlock();
    auto last = reader_->GetLastTransaction();
    lock.lock();
    const bool ended = visit_ != visit;
    if (last && Matches(*last, attempt) && !AlreadyAccepted(*last)) {
        log_->Info("deduct outcome found through get last transaction");
        if (!ended) unresolved_.reset();
        Accept(lock, *last, attempt.amount, ended);
        return;
    }
    if (!last) log_->Errorf("failed to get last transaction. Error: %v", last.error());
    // The reset has let go of this charge; only its record, had it come, was still to be kept.
    if (ended) return;
    Unresolved& u = *unresolved_;
    if (std::chrono::steady_clock::now() < u.giveUpAt) {
        u.nextAsk = std::chrono::steady_clock::now() + options_.resolveInterval;
        return;
    }
    u.reported = true;
    log_->Errorf("deduct outcome unresolved: card %s amount %d", u.attempt.cardNumber, u.attempt.amount);
    Hand(lock, Failure(CardError(CardErrorKind::OutcomeUnresolved, kDeductOutcomeUnresolved)));
}

void STI::Accept(std::unique_lock<std::mutex>& lock, const paymentreader::Transaction& trx, std::uint32_t amount,
                 bool visitEnded) {
    // The reader handed back the deduct it already reported (get last transaction after a lost
    // answer): the card was not charged for this visit.
    if (AlreadyAccepted(trx)) {
        log_->Error(std::string(kRepeatedDeduct));
        Hand(lock, Failure(CardError(CardErrorKind::Repeated, kRepeatedDeduct), visitEnded));
        return;
    }
    tempDeduct_ = trx;
    KeepAccepted(trx);

    const std::string trxType(trx.CardType.String());
    log_->Info("deduct analysis:");
    log_->Info("datetime: " + DeductTimeText(trx.DateTime));
    log_->Info("card type: " + trxType);
    log_->Info("card number: " + trx.CardNumber);
    log_->Infof("deduct amount: %d", trx.DeductAmount);
    log_->Infof("card remain balance: %d", trx.RemainBalance);
    log_->Info("deduct settlement: " + trx.Raw);

    // Each check stands alone and none stops the exit: the card has been charged.
    std::vector<PendingAlert> alerts;
    if (trx.MID != mid_) {
        log_->Error("[deduct data corrupt]: MID not match. reader MID: " + mid_ + " | trx MID: " + trx.MID);
        alerts.push_back({"MID berbeda,\npemotongan data tidak valid", "718"});
    }
    if (trx.TID != tid_) {
        log_->Error("[deduct data corrupt]: TID not match. reader TID: " + tid_ + " | trx TID: " + trx.TID);
        alerts.push_back({"TID berbeda,\npemotongan data tidak valid", "719"});
    }
    if (trx.DeductAmount != amount) {
        log_->Errorf("[deduct data corrupt]: deduct amount not match. input amount: %d | output amount: %d", amount,
                     trx.DeductAmount);
        alerts.push_back({"nominal berbeda,\npemotongan dana tidak valid", "614"});
    }

    // A reset has already set the session up for the next visit, which this charge does not pay.
    if (!visitEnded) {
        state_ = CardSessionState::Readcard;
        checked_ = false;
        paid_ = true;
    }
    const DeductCallback cb = deductCb_;
    lock.unlock();
    // On a task of their own: the charge is recorded before anything is shown.
    if (!alerts.empty() && ui_ && !visitEnded)
        AlertAside([ui = ui_, alerts] {
            for (const auto& a : alerts) (void)ui(a.message, a.code, "");
        });
    if (cb) cb(DeductOutcome{trxType, trx.CardNumber, trx.RemainBalance, trx.Raw, std::nullopt, visitEnded});
}

void STI::KeepAccepted(const paymentreader::Transaction& trx) {
    // Updated even when no path is set or the write fails, so repeats are still caught within this
    // process.
    lastAcceptedRaw_ = trx.Raw;
    if (options_.lastTransactionPath.empty()) return;
    platform::file::ReplaceOptions options;
    options.syncDirectory = true;
    if (auto saved = platform::file::AtomicReplace(options_.lastTransactionPath, trx.Raw + "\n", options); !saved)
        log_->Errorf("last reader transaction not kept: %s", saved.error().Text());
}

}  // namespace virerud::payment
