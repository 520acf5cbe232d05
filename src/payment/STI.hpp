#pragma once
// The card payment session of an exit gate. While a vehicle stands on loop 1 and its transaction
// is open, it polls the card reader every 500 ms, on the lane's timer service: in "readcard" it reads a presented card once per
// visit and hands it to the controller; in "deduct" it charges the amount the controller's source
// gives and hands the outcome back. Its mutex is held for a whole poll, reader commands included,
// and released before every call into the controller, whose handlers call back into the session.

#include "common/Result.hpp"
#include "common/TaskGroup.hpp"
#include "common/TimerService.hpp"
#include "lib/logger/LoggerSync.hpp"
#include "lib/paymentreader/Reader.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace virerud::payment {

// What the session does with a presented card: read it (once per visit) or charge it.
enum class CardSessionState { Idle, Readcard, Deduct };
// "readcard", "deduct"; empty before the session starts.
std::string_view CardSessionStateText(CardSessionState state);

using LoopCallback = std::function<bool()>;
using ReadcardCallback =
    std::function<void(const std::string& cardType, const std::string& cardNumber, std::uint32_t balance)>;
using DeductCallback = std::function<void(const std::string& cardType, const std::string& cardNumber,
                                          std::uint32_t balance, const std::string& settlement,
                                          const std::optional<Error>& error)>;
using TempAmountCallback = std::function<Result<std::uint32_t>()>;
// Records, durably, that a charge is about to be made; an error keeps the deduct from being sent.
using DeductIntentCallback = std::function<Result<>(const std::string& cardType, const std::string& cardNumber,
                                                    std::uint32_t amount,
                                                    std::chrono::system_clock::time_point requested)>;
// The display's alert: message, custom code, icon address.
using AlertCallback =
    std::function<Result<>(const std::string& message, const std::string& code, const std::string& icon)>;
using ReaderOpener = std::function<Result<std::unique_ptr<paymentreader::Reader>>(
    const std::string& port, paymentreader::ErrorCallback onError, paymentreader::ReaderOptions options)>;

// Icon addresses of the session's alerts, fixed at start.
struct StiIcons {
    std::string ScannerTidakTerhubung;
    std::string PembayaranQRIS;
};

// The deduct callback's errors for a charge whose outcome is not known: the card may have been
// charged, so no further deduct is sent in this visit while get last transaction is asked for a
// record of this very charge; "unresolved" when none came in time.
inline constexpr std::string_view kDeductOutcomeUnknown = "deduct outcome unknown";
inline constexpr std::string_view kDeductOutcomeUnresolved = "deduct outcome unresolved";
// The deduct callback's error when the charge could not be recorded beforehand: nothing was sent.
inline constexpr std::string_view kDeductNotRecorded = "deduct not recorded";

// The lane's file for the last accepted reader transaction, in its working directory.
inline constexpr std::string_view kLastTransactionFile = "last_reader_transaction.txt";

struct StiOptions {
    paymentreader::ReaderOptions reader;
    std::chrono::milliseconds pollInterval{500};
    // An unknown deduct outcome is looked up this often, for this long.
    std::chrono::milliseconds resolveInterval{2000};
    std::chrono::milliseconds resolveFor{60'000};
    // Where the last accepted reader transaction is kept across restarts; empty: not kept.
    std::string lastTransactionPath;
    bool writeLogFiles = true;
    // Opens the reader; empty: the serial port of that name.
    ReaderOpener openReader;
};

class STI {
public:
    // Opens and initialises the reader. On failure the driver sees alert "717" and the error is
    // returned; onReaderError hears of an open failure and of every later port read error.
    static Result<std::unique_ptr<STI>> Initialize(const std::string& key, const std::string& port,
                                                   paymentreader::ErrorCallback onReaderError,
                                                   LoopCallback isLprDetected, AlertCallback ui, StiIcons icons,
                                                   StiOptions options = {});
    ~STI();
    STI(const STI&) = delete;
    STI& operator=(const STI&) = delete;

    void SetLoopReader(LoopCallback loop1);
    void SetReadcardCallback(ReadcardCallback cb);
    void SetDeductCallback(DeductCallback cb);
    void SetReadTransactionStatus(LoopCallback transactionStatus);
    void SetTempTransaction(TempAmountCallback getTempAmount);
    void SetDeductIntent(DeductIntentCallback recordIntent);

    // Starts polling, one poll a run of a timer on `timers` (which must outlive the session;
    // cancelled, a poll in progress waited for, on destruction).
    void Start(TimerService& timers);

    void SetState(CardSessionState state);
    CardSessionState GetState();
    void SetChecked(bool checked);
    bool GetChecked();
    void SetParkingPaid(bool paid);
    bool GetParkingPaid();
    std::string GetMID();
    std::string GetTID();
    void CancelDeductCorrection();
    // The visit is over: a deduct whose outcome was never learnt no longer blocks the next one.
    void EndVisit();
    // A deduct whose outcome is not known yet blocks every further deduct.
    bool DeductOutcomePending();
    // At start, for a charge a previous run may have made: the reader's last transaction when it
    // is that charge (this card and amount, not older than the request), also when that run had
    // accepted it already; it is then accepted.
    // An error when the reader never answered (asked kFindChargeAttempts times): the charge may
    // or may not have happened.
    Result<std::optional<paymentreader::Transaction>> FindCharge(const std::string& cardNumber, std::uint32_t amount,
                                                                 std::chrono::system_clock::time_point requested);
    static constexpr int kFindChargeAttempts = 3;

    // One poll, as the loop runs it.
    void Poll();

private:
    STI(std::unique_ptr<paymentreader::Reader> reader, std::shared_ptr<logger::LoggerSync> log,
        std::shared_ptr<logger::LoggerSync> logSTI, LoopCallback isLprDetected, AlertCallback ui, StiIcons icons,
        StiOptions options);

    void PollReadcard(std::unique_lock<std::mutex>& lock);
    void PollDeduct(std::unique_lock<std::mutex>& lock);
    // The charge a deduct outcome must match: this card, this amount, not older than the request.
    struct Attempt {
        std::string cardType;
        std::string cardNumber;
        std::uint32_t balance = 0;
        std::uint32_t amount = 0;
        std::chrono::system_clock::time_point requested;
    };
    struct Unresolved {
        Attempt attempt;
        std::chrono::steady_clock::time_point nextAsk;
        std::chrono::steady_clock::time_point giveUpAt;
        bool reported = false;
    };
    static bool Matches(const paymentreader::Transaction& trx, const Attempt& attempt);
    bool AlreadyAccepted(const paymentreader::Transaction& trx) const;
    void Indeterminate(std::unique_lock<std::mutex>& lock, const Attempt& attempt);
    void ResolvePending(std::unique_lock<std::mutex>& lock);
    void Accept(std::unique_lock<std::mutex>& lock, const paymentreader::Transaction& trx, std::uint32_t amount);
    void KeepAccepted(const paymentreader::Transaction& trx);
    Result<> Alert(const std::string& message, const std::string& code, const std::string& icon) const;

    // Polls early: a switch to "deduct" charges the card at once instead of at the next tick.
    void WakeLoop();

    // The controller's setters wait for a poll in progress (up to a reader's whole answer time),
    // and waiting threads take the mutex in no fixed order. Each call is numbered when it is made
    // and one older than the last applied to the same field is dropped, so a switch to "deduct"
    // made for a visit that has since been reset cannot land after the reset's "readcard".
    std::atomic<std::uint64_t> calls_{0};
    struct Applied {
        std::uint64_t state = 0, checked = 0, paid = 0;
    };
    // Whether call `n` is still the newest for `field`; if so it becomes the last applied.
    static bool Newest(std::uint64_t& field, std::uint64_t n);

    std::mutex mu_;
    Applied applied_;  // guarded by mu_
    std::unique_ptr<paymentreader::Reader> reader_;
    LoopCallback loop1_;
    CardSessionState state_ = CardSessionState::Idle;
    ReadcardCallback readcardCb_;
    DeductCallback deductCb_;
    bool checked_ = false;
    bool paid_ = false;
    LoopCallback transactionStatus_;
    std::string mid_;
    std::string tid_;
    AlertCallback ui_;
    LoopCallback isLprDetected_;
    TempAmountCallback getTempAmount_;
    DeductIntentCallback recordIntent_;
    std::uint32_t tempAmount_ = 0;
    paymentreader::Transaction tempDeduct_;  // the last accepted deduct, for the life of the process
    std::string lastAcceptedRaw_;            // its settlement record, also from before a restart
    std::optional<Unresolved> unresolved_;

    std::shared_ptr<logger::LoggerSync> log_;
    std::shared_ptr<logger::LoggerSync> logSTI_;
    StiIcons icons_;
    StiOptions options_;
    TaskGroup alerts_{TaskLimits{.name = "sti-alert"}};
    // Last: cancelled, a poll in progress waited for, before the members it uses go away. Set
    // once by Start; polls and WakeLoop come after.
    TimerService::Timer poll_;
};

}  // namespace virerud::payment
