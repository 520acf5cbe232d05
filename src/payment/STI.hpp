#pragma once
// The card payment session of an exit gate. While a vehicle stands on loop 1 and its transaction
// is open, it polls the card reader every 500 ms on a thread of its own that runs only while a
// visit wants it: in "readcard" it reads a presented card once per visit and hands it to the
// controller; in "deduct" it charges the amount the controller's source gives and hands the
// outcome back. The reader's exchanges hold a lock of their own, never the session's: the
// controller's calls (a reset, a switch to deduct) never wait for a card, and a poll whose visit
// was reset while the reader worked drops what it found, but still hands on a charge it made.

#include "common/Result.hpp"
#include "common/TaskGroup.hpp"
#include "common/DutyThread.hpp"
#include "lib/logger/LoggerSync.hpp"
#include "lib/paymentreader/Reader.hpp"
#include "payment/CardError.hpp"
#include "payment/VisitPoller.hpp"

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
using DeductCallback = std::function<void(const DeductOutcome& outcome)>;
using TempAmountCallback = std::function<Result<std::uint32_t>()>;
// What the reader's last transaction tells of a charge requested at a time.
enum class ChargeEvidence {
    Charged,     // it is that charge: this card, this amount, not older than the request
    NotCharged,  // the reader has no record, or its last one predates the request
    NoAnswer,    // the reader did not answer
    Unprovable,  // a later charge of another card or amount: this one can no longer be told
};
struct ChargeFound {
    ChargeEvidence evidence = ChargeEvidence::NoAnswer;
    paymentreader::Transaction trx;  // set when Charged
};
// Asks the reader about a charge; it may only be called while the call it was handed to runs.
using ChargeLookup = std::function<ChargeFound(const std::string& cardNumber, std::uint32_t amount,
                                               std::chrono::system_clock::time_point requested)>;
// Records, durably, that a charge is about to be made; an error keeps the deduct from being sent.
// The lookup lets charges left open earlier be settled with the reader first.
using DeductIntentCallback = std::function<Result<>(const std::string& cardType, const std::string& cardNumber,
                                                    std::uint32_t amount,
                                                    std::chrono::system_clock::time_point requested,
                                                    const ChargeLookup& lookup)>;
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
    // Where the alerts shown beside a deduct run (it must outlive the session); empty: a group
    // of the session's own.
    TaskGroup* alertTasks = nullptr;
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

    // Starts polling. A thread of the session's own watches for a vehicle the controller did not
    // announce; the polls run on the session's poll thread.
    void Start();
    // A vehicle has settled on loop 1: polling starts now, not at the watch's next look.
    void VisitStarted();


    void SetState(CardSessionState state);
    CardSessionState GetState();
    void SetChecked(bool checked);
    bool GetChecked();
    void SetParkingPaid(bool paid);
    bool GetParkingPaid();
    std::string GetMID();
    std::string GetTID();
    // Sent before the reader's next exchange, so the caller never waits for the reader.
    void CancelDeductCorrection();
    // The visit is over: a deduct whose outcome was never learnt no longer blocks the next one,
    // and what a poll still under way finds is no longer this visit's.
    void EndVisit();
    // The lane's reset in one step: "readcard", not checked, not paid, the visit ended and the
    // reader's deduct correction cancelled.
    void ResetVisit();
    // A deduct whose outcome is not known yet blocks every further deduct.
    bool DeductOutcomePending();
    // For a charge an earlier run or visit may have made: what the reader's last transaction
    // tells of it (asked up to kFindChargeAttempts times). A record of that charge is accepted,
    // also when it had been accepted already: its rows may never have been written.
    ChargeFound FindCharge(const std::string& cardNumber, std::uint32_t amount,
                           std::chrono::system_clock::time_point requested);
    static constexpr int kFindChargeAttempts = 3;

    // One poll, as the loop runs it: false when there is no visit to serve.
    bool Poll();

private:
    STI(std::unique_ptr<paymentreader::Reader> reader, std::shared_ptr<logger::LoggerSync> log,
        std::shared_ptr<logger::LoggerSync> logSTI, LoopCallback isLprDetected, AlertCallback ui, StiIcons icons,
        StiOptions options);

    // Each takes the state lock held, and may release and retake it around the reader's
    // exchanges and release it for good before calling into the controller. `visit` is the
    // generation the poll began in.
    void PollReadcard(std::unique_lock<std::mutex>& lock, std::uint64_t visit);
    void PollDeduct(std::unique_lock<std::mutex>& lock, std::uint64_t visit);
    bool VisitWantsPolling();
    // An unknown deduct outcome still being looked up: polled also once the vehicle has gone.
    bool Resolving();
    ChargeFound FindChargeLocked(const std::string& cardNumber, std::uint32_t amount,
                                 std::chrono::system_clock::time_point requested);  // reader lock held
    // The reader's commands the controller asked for meanwhile; reader lock held.
    void RunRequestedCommands();
    void EndVisitLocked();  // caller holds mu_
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
    void Indeterminate(std::unique_lock<std::mutex>& lock, const Attempt& attempt, bool visitEnded);
    void ResolvePending(std::unique_lock<std::mutex>& lock, std::uint64_t visit);
    void Accept(std::unique_lock<std::mutex>& lock, const paymentreader::Transaction& trx, std::uint32_t amount,
                bool visitEnded);
    // Releases the lock and hands the outcome to the controller.
    void Hand(std::unique_lock<std::mutex>& lock, DeductOutcome outcome);
    void KeepAccepted(const paymentreader::Transaction& trx);
    Result<> Alert(const std::string& message, const std::string& code, const std::string& icon) const;
    // Shown on a task, so the display never delays the reader.
    void AlertAside(std::function<void()> show);

    // Polls early: a switch to "deduct" charges the card at once instead of at the next tick.
    void WakeLoop();

    // Waiting threads take the mutex in no fixed order. Each call is numbered when it is made
    // and one older than the last applied to the same field is dropped, so a switch to "deduct"
    // made before the reset's "readcard" cannot land after it.
    std::atomic<std::uint64_t> calls_{0};
    struct Applied {
        std::uint64_t state = 0, checked = 0, paid = 0;
    };
    // Whether call `n` is still the newest for `field`; if so it becomes the last applied.
    static bool Newest(std::uint64_t& field, std::uint64_t n);

    // Order: readerMu_ before mu_. mu_ is never held across an exchange with the reader.
    std::mutex readerMu_;  // one exchange sequence with the reader at a time
    std::mutex mu_;        // the session's state, everything below unless said otherwise
    Applied applied_;
    std::uint64_t visit_ = 0;            // raised when a visit ends
    bool cancelCorrection_ = false;      // the reader's deduct correction to be cancelled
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
    // Last: stopped, a poll in progress waited for, before the members it uses go away. Woken
    // only once Start has run.
    std::atomic<bool> started_{false};
    VisitPoller poller_;
    // Set once by Start: the watch for a vehicle nobody announced.
    DutyThread watch_;
};

}  // namespace virerud::payment
