// One poll of the card payment session.

#include "payment/STI.hpp"

#include "lib/logger/GoFormat.hpp"
#include "platform/file/File.hpp"

#include <ctime>
#include <vector>

namespace virerud::payment {

namespace {

// Compared with a reader error's whole text to tell an absent card from other failures. If the
// reader's wording changes, the QRIS prompt stops appearing and the timeout is no longer reported
// separately.
constexpr std::string_view kNoCardTimeout = "read timeout";
constexpr std::string_view kRepeatedDeduct =
    "deduct failed : data is from get last transaction (last succeeded transaction)";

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

}  // namespace

// Holds mu_ while the callbacks below run, so they must not call the session's setters, which wait
// for the same mutex. An unset loop1_ counts as no vehicle and an unset transactionStatus_ as a
// completed transaction, so a session that is not fully wired does nothing.
void STI::Poll() {
    std::unique_lock lock(mu_);
    const bool vehicle = loop1_ && loop1_();
    const bool completed = !transactionStatus_ || transactionStatus_();
    if (!vehicle || completed) return;

    if (state_ == CardSessionState::Readcard)
        PollReadcard(lock);
    else if (state_ == CardSessionState::Deduct)
        PollDeduct(lock);
}

void STI::PollReadcard(std::unique_lock<std::mutex>& lock) {
    if (!isLprDetected_ || !isLprDetected_()) return;
    log_->Infof("payment: %s | checked: %v", CardSessionStateText(state_), checked_);
    if (checked_) return;

    auto card = reader_->CheckBalance();
    // checked_ stays false here, so the next poll reads again. Only the timeout prompts the driver
    // to pay by QRIS; other errors are just logged.
    if (!card) {
        log_->Errorf("%v", card.error());
        lock.unlock();
        if (card.error().text == kNoCardTimeout)
            (void)Alert("silahkan scan tiket dan melakukan pembayaran menggunakan QRIS", "911", icons_.PembayaranQRIS);
        return;
    }

    // Set before the lock is released: a SetChecked(false) made inside the callback then lands
    // afterwards and is not overwritten.
    checked_ = true;
    const std::string type(card->Type.String());
    log_->Infof("Detected type: %s | number: %s | balance: Rp %d \n", type, card->Number, card->Balance);
    const ReadcardCallback cb = readcardCb_;
    lock.unlock();
    if (cb) cb(type, card->Number, card->Balance);
}

// Goes from the paid check to a pending outcome, the amount, the card balance, the intent and
// finally the deduct, and a step that fails ends the poll. On this path paid_ and state_ change
// only in Accept, so after a failure the next poll starts over unless the controller has switched
// the state.
void STI::PollDeduct(std::unique_lock<std::mutex>& lock) {
    log_->Infof("payment: %s | paid: %v", CardSessionStateText(state_), paid_);
    if (paid_) return;
    if (unresolved_) {
        ResolvePending(lock);
        return;
    }

    const DeductCallback cb = deductCb_;
    const auto report = [&](const std::string& type, const std::string& number, std::uint32_t balance,
                            const std::string& settlement, std::optional<Error> error) {
        if (cb) cb(type, number, balance, settlement, error);
    };

    auto amount = getTempAmount_ ? getTempAmount_() : Result<std::uint32_t>(Fail("temporary session is invalid"));
    tempAmount_ = amount.value_or(0);
    if (!amount) {
        log_->Error(amount.error().text);
        return;
    }

    auto card = reader_->CheckBalance();
    if (!card) {
        log_->Error(card.error().text);
        lock.unlock();
        if (card.error().text == kNoCardTimeout) report("", "", 0, "", card.error());
        report("", "", 0, "", Error("no-card"));
        return;
    }
    const std::string type(card->Type.String());
    // A balance equal to the fee is enough: with a fee of 5000, a card holding 5000 is charged and
    // one holding 4999 is reported as "011004".
    if (card->Balance < tempAmount_) {
        log_->Errorf("balance insufficient, card bal is Rp %d but the fee is %d", card->Balance, tempAmount_);
        lock.unlock();
        report(type, card->Number, card->Balance, "", Error("011004"));
        return;
    }

    // Shown on a task of its own so the display does not delay the deduct.
    if (ui_) {
        const std::string message = logger::Sprintf(
            "Proses Pemotongan Saldo\nMohon tahan kartu hingga proses selesai\n\nBank: %s\nNomor:%s\n", type,
            card->Number);
        alerts_.Start([ui = ui_, message] { (void)ui(message, "", ""); });
    }

    // The time is taken before the deduct is sent, because Matches rejects records older than it;
    // taken afterwards, this charge's own record could look too old.
    const Attempt attempt{type, card->Number, card->Balance, tempAmount_,
                          reader_->StampTime()};
    if (recordIntent_) {
        if (auto recorded = recordIntent_(type, card->Number, tempAmount_, attempt.requested); !recorded) {
            // A charge that could not be found again after a crash is never made.
            log_->Errorf("deduct refused, the charge cannot be recorded: %v", recorded.error());
            lock.unlock();
            report(type, card->Number, card->Balance, "", Error(std::string(kDeductNotRecorded)));
            return;
        }
    }
    const paymentreader::DeductResult result = reader_->Deduct(tempAmount_);
    using paymentreader::DeductCertainty;
    // An Unknown outcome is held open. A Fallback record counts as an outcome only if it matches
    // this attempt, and then takes the normal path below.
    if (result.certainty == DeductCertainty::Unknown ||
        (result.certainty == DeductCertainty::Fallback && !Matches(result.transaction, attempt))) {
        if (result.certainty == DeductCertainty::Fallback)
            log_->Errorf("deduct fallback record does not match this charge: card %s amount %d",
                         result.transaction.CardNumber, result.transaction.DeductAmount);
        Indeterminate(lock, attempt);
        return;
    }
    // The outcome is known here, so nothing is left pending and a later poll may deduct again.
    if (result.error) {
        log_->Errorf("deduct failed : %v", *result.error);
        lock.unlock();
        report("", "", 0, "", *result.error);
        return;
    }
    Accept(lock, result.transaction, tempAmount_);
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

void STI::Indeterminate(std::unique_lock<std::mutex>& lock, const Attempt& attempt) {
    // The card may well have been charged: no second deduct in this visit until a record of this
    // charge is found, or the visit ends.
    log_->Errorf("deduct outcome unknown: card %s amount %d, asking the reader for its last transaction",
                 attempt.cardNumber, attempt.amount);
    const auto now = std::chrono::steady_clock::now();
    // With the default options the reader is first asked 2 s from now and given up on after about
    // 60 s. state_ is left alone, so later deduct polls reach ResolvePending through unresolved_.
    unresolved_ = Unresolved{attempt, now + options_.resolveInterval, now + options_.resolveFor};
    const DeductCallback cb = deductCb_;
    lock.unlock();
    if (cb) cb("", "", 0, "", Error(std::string(kDeductOutcomeUnknown)));
}

void STI::ResolvePending(std::unique_lock<std::mutex>& lock) {
    Unresolved& u = *unresolved_;
    const auto now = std::chrono::steady_clock::now();
    // After the final report the entry stays set, which keeps blocking deducts without asking the
    // reader again.
    if (u.reported || now < u.nextAsk) return;
    auto last = reader_->GetLastTransaction();
    if (last && Matches(*last, u.attempt) && !AlreadyAccepted(*last)) {
        log_->Info("deduct outcome found through get last transaction");
        // Copied first, because the reset destroys what u refers to.
        const std::uint32_t amount = u.attempt.amount;
        unresolved_.reset();
        Accept(lock, *last, amount);
        return;
    }
    if (!last) log_->Errorf("failed to get last transaction. Error: %v", last.error());
    // The clock is read again since the reader may have taken long to answer; the next question
    // then comes a full interval after this answer.
    if (std::chrono::steady_clock::now() < u.giveUpAt) {
        u.nextAsk = std::chrono::steady_clock::now() + options_.resolveInterval;
        return;
    }
    u.reported = true;
    log_->Errorf("deduct outcome unresolved: card %s amount %d", u.attempt.cardNumber, u.attempt.amount);
    const DeductCallback cb = deductCb_;
    lock.unlock();
    if (cb) cb("", "", 0, "", Error(std::string(kDeductOutcomeUnresolved)));
}

void STI::Accept(std::unique_lock<std::mutex>& lock, const paymentreader::Transaction& trx, std::uint32_t amount) {
    const DeductCallback cb = deductCb_;
    // The reader handed back the deduct it already reported (get last transaction after a lost
    // answer): the card was not charged for this visit.
    if (AlreadyAccepted(trx)) {
        // paid_ and state_ are untouched on this path, so the next poll can still deduct for this
        // visit.
        const Error repeated{std::string(kRepeatedDeduct)};
        log_->Error(repeated.text);
        lock.unlock();
        if (cb) cb("", "", 0, "", repeated);
        return;
    }
    tempDeduct_ = trx;
    // Kept before the callback runs, so a repeat is recognised even if the process ends during it.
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

    // The three change together under one lock hold, before the callback, whose own setter calls
    // must win. paid_ stops another deduct even if the state returns to Deduct.
    state_ = CardSessionState::Readcard;
    checked_ = false;
    paid_ = true;
    lock.unlock();
    // On a task of their own: the charge is recorded before anything is shown.
    if (!alerts.empty() && ui_)
        alerts_.Start([ui = ui_, alerts] {
            for (const auto& a : alerts) (void)ui(a.message, a.code, "");
        });
    if (cb) cb(trxType, trx.CardNumber, trx.RemainBalance, trx.Raw, std::nullopt);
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
