// One poll of the card payment session.

#include "payment/STI.hpp"

#include "lib/logger/GoFormat.hpp"

#include <ctime>
#include <vector>

namespace virerud::payment {

namespace {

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
    if (!card) {
        log_->Errorf("%v", card.error());
        lock.unlock();
        if (card.error().text == kNoCardTimeout)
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

void STI::PollDeduct(std::unique_lock<std::mutex>& lock) {
    log_->Infof("payment: %s | paid: %v", CardSessionStateText(state_), paid_);
    if (paid_) return;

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

    const paymentreader::DeductResult result = reader_->Deduct(tempAmount_);
    if (result.error) {
        log_->Errorf("deduct failed : %v", *result.error);
        lock.unlock();
        report("", "", 0, "", *result.error);
        return;
    }

    const paymentreader::Transaction& trx = result.transaction;
    // The reader handed back the deduct it already reported (get last transaction after a lost
    // answer): the card was not charged for this visit.
    if (trx == tempDeduct_) {
        const Error repeated{std::string(kRepeatedDeduct)};
        log_->Error(repeated.text);
        lock.unlock();
        report("", "", 0, "", repeated);
        return;
    }
    tempDeduct_ = trx;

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
    if (trx.DeductAmount != tempAmount_) {
        log_->Errorf("[deduct data corrupt]: deduct amount not match. input amount: %d | output amount: %d",
                     tempAmount_, trx.DeductAmount);
        alerts.push_back({"nominal berbeda,\npemotongan dana tidak valid", "614"});
    }

    state_ = CardSessionState::Readcard;
    checked_ = false;
    paid_ = true;
    lock.unlock();
    // Shown after the lock is released so that a slow display never holds up the controller.
    for (const auto& a : alerts) (void)Alert(a.message, a.code, "");
    report(trxType, trx.CardNumber, trx.RemainBalance, trx.Raw, std::nullopt);
}

}  // namespace virerud::payment
