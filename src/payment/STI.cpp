/*
 * Runs card payment on one reader: opens and initializes it, keeps the state of the current visit,
 * and finds out whether a charge of unknown outcome took place. After Start, a watch looks at the
 * loops and flags and gets the poller going, and the poller does the card work. Session fields are
 * shared under mu_; FindCharge holds readerMu_ during its exchange and takes mu_ inside it, so the
 * two must not be locked in the opposite order. Changes of state, checked and paid are numbered,
 * so that a late one cannot overwrite a newer one.
 */
#include "payment/STI.hpp"

#include "global/Global.hpp"
#include "platform/file/File.hpp"

#include <algorithm>
#include <utility>

namespace virerud::payment {

namespace {

constexpr std::string_view kScannerDisconnected = "EMoney scanner tidak terhubung";

std::shared_ptr<logger::LoggerSync> MakeLogger(std::string_view tag, const std::string& path, bool files) {
    auto log = std::make_shared<logger::LoggerSync>(tag, false);
    // The gate id is taken as it is now, so it has to be published before the session is made.
    if (files) log->SetWriteFilesEnable(path, global::GlobalGateID());
    log->SetDefaultStyle();
    return log;
}

}  // namespace

// A failure to open or to initialize the reader is shown, logged and returned, and no session is
// built. Logger and wait time are set before the first command, so that they already apply to it.
Result<std::unique_ptr<STI>> STI::Initialize(const std::string& key, const std::string& port,
                                             paymentreader::ErrorCallback onReaderError, LoopCallback isLprDetected,
                                             AlertCallback ui, StiIcons icons, StiOptions options) {
    auto log = MakeLogger("PAYMENT", global::GlobalLogPath(), options.writeLogFiles);
    auto logSTI = MakeLogger("STI", global::GlobalSTILogPath(), options.writeLogFiles);
    const auto alert = [&](const std::string& icon) {
        if (ui) (void)ui(std::string(kScannerDisconnected), "717", icon);
    };

    // An opener given in the options takes the place of the usual one.
    const ReaderOpener open = options.openReader ? options.openReader : ReaderOpener(paymentreader::NewReader);
    auto reader = open(port, onReaderError, options.reader);
    if (!reader) {
        alert(icons.ScannerTidakTerhubung);
        if (onReaderError) onReaderError(reader.error());
        log->Errorf("%v", reader.error());
        return std::unexpected(reader.error());
    }
    (*reader)->SetLogger(logSTI);
    (*reader)->SetWaitTimeout(1);

    if (auto init = (*reader)->Initialize(key); !init) {
        alert("");
        log->Errorf("%v", init.error());
        return std::unexpected(init.error());
    }

    // The callbacks and icons are moved away here, so the alert lambda, which refers to ui, must
    // not be used after this.
    std::unique_ptr<STI> sti(new STI(std::move(*reader), log, logSTI, std::move(isLprDetected), std::move(ui),
                                     std::move(icons), std::move(options)));
    log->Info("Reader initialized");
    log->Infof("MID: %s, TID: %s\n", sti->reader_->GetMID(), sti->reader_->GetTID());
    return sti;
}

STI::STI(std::unique_ptr<paymentreader::Reader> reader, std::shared_ptr<logger::LoggerSync> log,
         std::shared_ptr<logger::LoggerSync> logSTI, LoopCallback isLprDetected, AlertCallback ui, StiIcons icons,
         StiOptions options)
    : reader_(std::move(reader)),
      // The deduct checks compare with these; GetMID/GetTID refresh them.
      mid_(reader_->GetMID()),
      tid_(reader_->GetTID()),
      ui_(std::move(ui)),
      isLprDetected_(std::move(isLprDetected)),
      log_(std::move(log)),
      logSTI_(std::move(logSTI)),
      icons_(std::move(icons)),
      options_(std::move(options)),
      poller_("card-poll", options_.pollInterval, [this] { return Poll(); }) {
    // Takes up the text kept at this path; if it cannot be read, the text stays empty. Line ends
    // at its tail are not part of the record.
    if (!options_.lastTransactionPath.empty()) {
        if (auto kept = platform::file::ReadAll(options_.lastTransactionPath)) {
            lastAcceptedRaw_ = *kept;
            while (!lastAcceptedRaw_.empty() && (lastAcceptedRaw_.back() == '\n' || lastAcceptedRaw_.back() == '\r'))
                lastAcceptedRaw_.pop_back();
        }
    }
}

// The watch goes first, because it calls poller_.Ensure and could otherwise do so after the poller
// was stopped. Only the session's own alert tasks are joined, not those in a queue passed through
// the options.
STI::~STI() {
    watch_.Stop();
    poller_.Stop();
    alerts_.StopAndJoin();
}

Result<> STI::Alert(const std::string& message, const std::string& code, const std::string& icon) const {
    // Having no screen callback counts as success.
    if (!ui_) return {};
    return ui_(message, code, icon);
}

// Hands the alert to a task queue so that the caller does not wait for the screen. A queue from
// the options is preferred to the session's own; when it takes no more, the alert is lost and only
// logged.
void STI::AlertAside(std::function<void()> show) {
    if (!(options_.alertTasks ? *options_.alertTasks : alerts_).TryStart(std::move(show)))
        log_->Error("lane task queue full, card alert dropped");
}

// VisitWantsPolling calls a copy of this callback, so the old one may still run once after this
// returns.
void STI::SetLoopReader(LoopCallback loop1) {
    std::lock_guard lock(mu_);
    loop1_ = std::move(loop1);
}

void STI::SetReadcardCallback(ReadcardCallback cb) {
    std::lock_guard lock(mu_);
    readcardCb_ = std::move(cb);
}

void STI::SetDeductCallback(DeductCallback cb) {
    std::lock_guard lock(mu_);
    deductCb_ = std::move(cb);
}

void STI::SetReadTransactionStatus(LoopCallback transactionStatus) {
    std::lock_guard lock(mu_);
    transactionStatus_ = std::move(transactionStatus);
}

void STI::SetTempTransaction(TempAmountCallback getTempAmount) {
    std::lock_guard lock(mu_);
    getTempAmount_ = std::move(getTempAmount);
}

void STI::SetDeductIntent(DeductIntentCallback recordIntent) {
    std::lock_guard lock(mu_);
    recordIntent_ = std::move(recordIntent);
}

ChargeFound STI::FindCharge(const std::string& cardNumber, std::uint32_t amount,
                            std::chrono::system_clock::time_point requested) {
    // Held over all attempts; FindChargeLocked is for callers that already hold it.
    std::lock_guard exchange(readerMu_);
    return FindChargeLocked(cardNumber, amount, requested);
}

// Judges a charge by the reader's last record. For a request made at 14:05:09, a record of that
// card and amount at 14:05:12 gives Charged; another card's record at 14:05:08 gives NotCharged,
// and one at 14:05:20 gives Unprovable.
ChargeFound STI::FindChargeLocked(const std::string& cardNumber, std::uint32_t amount,
                                  std::chrono::system_clock::time_point requested) {
    paymentreader::LastTransactionAnswer last;
    for (int attempt = 0; attempt < kFindChargeAttempts; ++attempt) {
        last = reader_->QueryLastTransaction();
        // An answer without a record is final too; only silence is asked again.
        if (last.record || last.answered) break;
        log_->Errorf("failed to get last transaction. Error: %v", last.record.error());
    }
    if (!last.record) {
        // The reader said it has no record: nothing was charged. Silence tells nothing.
        return ChargeFound{last.answered ? ChargeEvidence::NotCharged : ChargeEvidence::NoAnswer, {}};
    }
    // Card, amount and a time not before the request make it this charge, even when it was
    // accepted just before a crash: its rows may never have been written.
    if (Matches(*last.record, Attempt{"", cardNumber, 0, amount, requested})) {
        // Taken only now, so that the setters are not held up while the reader is being asked.
        std::lock_guard lock(mu_);
        tempDeduct_ = *last.record;
        KeepAccepted(*last.record);
        return ChargeFound{ChargeEvidence::Charged, *last.record};
    }
    // The reader's records come in order: one older than the request proves no charge since.
    if (last.record->DateTime < requested) return ChargeFound{ChargeEvidence::NotCharged, {}};
    // The record is not older than the request yet is not this charge, so it proves neither
    // outcome.
    return ChargeFound{ChargeEvidence::Unprovable, {}};
}

void STI::Start() {
    // Only the first call gets through, so there is one watch however often this is called.
    if (started_.exchange(true)) return;
    SetChecked(false);
    SetState(CardSessionState::Readcard);
    // A cheap look at the loops and flags, never at the reader, and the controller's own
    // announcements start the polls without it.
    watch_.Start("card-watch", std::chrono::milliseconds::zero(),
                 [this](std::stop_token) -> std::optional<DutyThread::Clock::duration> {
                     // An unresolved charge keeps the polls going even when no vehicle is present.
                     if (VisitWantsPolling() || Resolving()) poller_.Ensure();
                     return options_.pollInterval;
                 });
}

void STI::VisitStarted() {
    if (started_) poller_.Ensure();
}

// Both callbacks are copied under mu_ and called without it, so they may use the session
// themselves without a deadlock. A missing callback means no polling, and the second is asked only
// when a vehicle is there.
bool STI::VisitWantsPolling() {
    LoopCallback loop1, completed;
    {
        std::lock_guard lock(mu_);
        loop1 = loop1_;
        completed = transactionStatus_;
    }
    const bool vehicle = loop1 && loop1();
    return vehicle && completed && !completed();
}

bool STI::Resolving() {
    std::lock_guard lock(mu_);
    return unresolved_ && !unresolved_->reported;
}

std::string_view CardSessionStateText(CardSessionState state) {
    switch (state) {
    case CardSessionState::Idle: return "";
    case CardSessionState::Readcard: return "readcard";
    case CardSessionState::Deduct: return "deduct";
    }
    return "";
}

// The caller holds mu_. Numbers are drawn before that lock, so two threads can arrive in reverse:
// with the field at 8, call 7 is refused, while 9 is accepted and stored.
bool STI::Newest(std::uint64_t& field, std::uint64_t n) {
    if (n < field) return false;
    field = n;
    return true;
}

void STI::SetState(CardSessionState state) {
    // Drawn first, so that the order of the calls decides and not the order in which threads get
    // the lock.
    const std::uint64_t n = ++calls_;
    log_->Info("State set to " + std::string(CardSessionStateText(state)));
    {
        std::lock_guard lock(mu_);
        if (!Newest(applied_.state, n)) {
            log_->Warn("State " + std::string(CardSessionStateText(state)) + " dropped: a later change came first");
            return;
        }
        state_ = state;
    }
    // Done after mu_ is released, so a poll that starts at once can take it. A change to another
    // state does not wake the loop.
    if (state == CardSessionState::Deduct) WakeLoop();
}


void STI::WakeLoop() {
    if (started_) poller_.Wake();
}

CardSessionState STI::GetState() {
    std::lock_guard lock(mu_);
    return state_;
}

void STI::SetChecked(bool checked) {
    const std::uint64_t n = ++calls_;
    log_->Infof("Set checked: %v", checked);
    std::lock_guard lock(mu_);
    if (Newest(applied_.checked, n)) checked_ = checked;
}

bool STI::GetChecked() {
    std::lock_guard lock(mu_);
    return checked_;
}

void STI::SetParkingPaid(bool paid) {
    const std::uint64_t n = ++calls_;
    std::lock_guard lock(mu_);
    if (Newest(applied_.paid, n)) paid_ = paid;
}

bool STI::GetParkingPaid() {
    std::lock_guard lock(mu_);
    return paid_;
}

std::string STI::GetMID() {
    std::lock_guard lock(mu_);
    mid_ = reader_->GetMID();
    return mid_;
}

std::string STI::GetTID() {
    std::lock_guard lock(mu_);
    tid_ = reader_->GetTID();
    return tid_;
}

// The caller holds mu_. The new number lets work begun earlier be recognized as belonging to an
// ended visit. A charge still unresolved is given up here, leaving only the log line.
void STI::EndVisitLocked() {
    ++visit_;
    if (unresolved_) log_->Error("visit ended with a deduct outcome never learnt");
    unresolved_.reset();
}

void STI::EndVisit() {
    std::lock_guard lock(mu_);
    EndVisitLocked();
}

// One number and one hold of mu_ cover all three fields, so nobody sees a half-reset session. A
// field changed by a later call keeps its value: if this is call 12 and SetChecked(true), call 13,
// locked first, checked stays true while the state still returns to Readcard. The visit ends and
// the correction is cancelled in either case.
void STI::ResetVisit() {
    const std::uint64_t n = ++calls_;
    log_->Infof("Set checked: %v", false);
    log_->Info("State set to " + std::string(CardSessionStateText(CardSessionState::Readcard)));
    {
        std::lock_guard lock(mu_);
        if (Newest(applied_.checked, n)) checked_ = false;
        if (Newest(applied_.state, n)) state_ = CardSessionState::Readcard;
        if (Newest(applied_.paid, n)) paid_ = false;
        EndVisitLocked();
        cancelCorrection_ = true;
    }
    WakeLoop();
}

// Stays true after the unresolved charge has been reported, when Resolving already says false,
// until the entry is cleared.
bool STI::DeductOutcomePending() {
    std::lock_guard lock(mu_);
    return unresolved_.has_value();
}

// Only raises a flag and wakes the loop; RunRequestedCommands sends the command, so the caller
// does not wait for the reader. Requests made before it runs merge into one.
void STI::CancelDeductCorrection() {
    {
        std::lock_guard lock(mu_);
        cancelCorrection_ = true;
    }
    WakeLoop();
}

void STI::RunRequestedCommands() {
    {
        std::lock_guard lock(mu_);
        // Reads and clears the flag in one step, then frees mu_ before the reader is used. A
        // request arriving during the command raises the flag again for the next run; a failed
        // cancel is logged and not repeated.
        if (!std::exchange(cancelCorrection_, false)) return;
    }
    if (reader_->CancelDeductCorrection())
        log_->Info("cancel deduct correction success");
    else
        log_->Error("cancel deduct correction failed");
}

}  // namespace virerud::payment
