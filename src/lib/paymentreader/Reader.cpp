#include "lib/paymentreader/Reader.hpp"

#include "common/LocalTime.hpp"
#include "common/TaskGroup.hpp"
#include "common/ThreadName.hpp"
#include "lib/logger/GoFormat.hpp"

#include <array>

namespace virerud::paymentreader {

using logger::Sprintf;

namespace {
constexpr std::chrono::milliseconds kWaitForever{-1};
}  // namespace

// Counts itself in sendersWaiting_ before it blocks on mu_, so that ReadLoop stands back. Without
// the count the loop could take the mutex again right after a read, over and over, and keep a
// command waiting.
class Reader::PortLock {
public:
    explicit PortLock(Reader& r) : reader_(r) {
        reader_.sendersWaiting_.fetch_add(1);
        reader_.mu_.lock();
        // The count can drop once the mutex is held, because from here on the try_lock in ReadLoop
        // fails by itself.
        reader_.sendersWaiting_.fetch_sub(1);
    }
    ~PortLock() { reader_.mu_.unlock(); }
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;

private:
    Reader& reader_;
};

// Port and waiter are opened before a Reader exists, so a failure here returns without a task
// having been started.
Result<std::unique_ptr<Reader>> NewReader(const std::string& portName, ErrorCallback onError, ReaderOptions options) {
    auto port = platform::SerialPort::Open(portName);
    if (!port) return std::unexpected(port.error());
    auto waiter = platform::poll::StopWaiter::Create();
    if (!waiter) return std::unexpected(waiter.error());
    return Reader::Create(std::make_unique<SerialLine>(std::move(*port), std::move(*waiter)), std::move(onError),
                          std::move(options));
}

Result<std::unique_ptr<Reader>> Reader::Create(std::unique_ptr<Line> line, ErrorCallback onError,
                                               ReaderOptions options) {
    // The task uses the line as soon as it runs, so a null one has to be refused before
    // construction.
    if (!line) return Fail("no serial line");
    return std::unique_ptr<Reader>(new Reader(std::move(line), std::move(onError), std::move(options)));
}

Reader::Reader(std::unique_ptr<Line> line, ErrorCallback onError, ReaderOptions options)
    : port_(std::move(line)),
      readTimeout_(options.readTimeout),
      waitTimeout_(options.waitTimeout),
      onError_(std::move(onError)),
      options_(std::move(options)) {
    task_ = std::jthread([this](std::stop_token st) {
        NameThisThread("card-line");
        if (options_.lengthFraming)
            ReadLoopFramed(st);
        else
            ReadLoop(st);
    });
}

// The task uses other members, so it is joined before they are destroyed. ReadLoop sees the stop
// request between reads, so this can take as long as one read; ReadLoopFramed is woken from its
// wait.
Reader::~Reader() {
    task_.request_stop();
    if (task_.joinable()) task_.join();
}

std::string Reader::GetMID() const {
    std::lock_guard lock(idsMutex_);
    return mid_;
}

std::string Reader::GetTID() const {
    std::lock_guard lock(idsMutex_);
    return tid_;
}

void Reader::SetLogger(std::shared_ptr<logger::LoggerSync> log) {
    std::lock_guard lock(logMutex_);
    log_ = std::move(log);
}

// Hands out a shared copy, so a logger replaced through SetLogger in the meantime lives on until
// the caller has finished its line.
std::shared_ptr<logger::LoggerSync> Reader::Log() const {
    std::lock_guard lock(logMutex_);
    return log_;
}

std::chrono::system_clock::time_point Reader::StampTime() const {
    std::tm tm = Now();
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(common::LocalToTime(tm));
}

std::tm Reader::Now() const {
    if (options_.now) return options_.now();
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

// Collects a response until a read returns no bytes. An answer of 40 bytes that arrives as 30 and
// 10 is joined in collected_ and offered after the next empty read; if no command is waiting then,
// it stays and is offered again later.
void Reader::ReadLoop(std::stop_token st) {
    std::array<std::uint8_t, 1024> buffer{};
    while (!st.stop_requested()) {
        std::unique_lock lock(mu_, std::defer_lock);
        // Commands go first: the loop backs off both when a sender has announced itself and when
        // the mutex is taken.
        if (sendersWaiting_.load() > 0 || !lock.try_lock()) {
            Warnf("reader is busy, read skipped");
            SleepFor(st, options_.busyRetry);
            continue;
        }
        auto n = port_->Read(buffer);
        if (!n) {
            // Released before the logging, the callback and the pause, so that a command is not
            // held up by them.
            lock.unlock();
            Errorf("Read serial error: %v", n.error());
            if (onError_) onError_(n.error());
            SleepFor(st, options_.errorPause);
            continue;
        }
        if (*n > 0) {
            collected_.insert(collected_.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
            continue;
        }
        // A quiet read ends a response; it is kept until a command takes it.
        if (!collected_.empty() && ch_.TryOffer(collected_)) collected_.clear();
    }
}

// Waits for bytes without holding mu_ and takes it just to read what is already there, so a
// command need not sit out a quiet read. Whole frames are handed over at once by their declared
// length; other bytes wait until the line has been silent for quietEnd.
void Reader::ReadLoopFramed(std::stop_token st) {
    std::array<std::uint8_t, 1024> buffer{};
    auto lastByte = std::chrono::steady_clock::now();
    // Asleep on the port until bytes come; with part of an unframed answer in, no longer than
    // its quiet end.
    std::chrono::milliseconds within = kWaitForever;
    while (!st.stop_requested()) {
        auto ready = port_->WaitReadable(within, st);
        // A stop also ends the wait, and nothing should be read after it.
        if (st.stop_requested()) return;
        std::unique_lock lock(mu_);
        // A failed wait is turned into a failed read, so both go through the one error path below.
        Result<std::size_t> n = ready ? Result<std::size_t>(std::size_t{0}) : std::unexpected(ready.error());
        // The zero wait matters: a clearing step may have taken the bytes between the wake-up and
        // the lock, and the read then returns 0 instead of blocking with mu_ held.
        if (ready && *ready) n = port_->ReadWithin(buffer, std::chrono::milliseconds(0));
        if (!n) {
            lock.unlock();
            Errorf("Read serial error: %v", n.error());
            if (onError_) onError_(n.error());
            SleepFor(st, options_.errorPause);
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (*n > 0) {
            collected_.insert(collected_.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
            lastByte = now;
        }
        // Runs before the quiet check so that a complete frame does not have to wait for silence.
        OfferFramed();
        // What does not make a frame is a response up to a quiet read, as the oldest readers send.
        bool stuck = false;
        if (!collected_.empty() && now - lastByte >= options_.quietEnd) {
            if (ch_.Keep(collected_)) collected_.clear();
            else stuck = true;  // behind an answer nobody took: the next clearing step drops both
        }
        within = kWaitForever;
        // Sleeps for what is left of the quiet time: with quietEnd at 100 ms and the last byte 30
        // ms ago, 70 ms. Rounding up avoids waking just short of the end. A stuck remainder is
        // already past its end, so it waits for new bytes instead.
        if (!collected_.empty() && !stuck)
            within = std::chrono::ceil<std::chrono::milliseconds>(lastByte + options_.quietEnd - now);
    }
}

// Cuts whole frames off the front of collected_ and hands them over; the caller must hold mu_.
// Several frames that came in one read are handled in turn.
void Reader::OfferFramed() {
    while (!collected_.empty()) {
        const FrameScan scan = ScanResponse(collected_);
        // Covers incomplete frames and bytes that are no frame alike: both stay in collected_ for
        // more bytes or the quiet end.
        if (scan.progress != FrameProgress::Complete) return;
        const auto end = collected_.begin() + static_cast<std::ptrdiff_t>(scan.length);
        // Left for the command about to read it; a second answer sent back to back stays behind
        // for the next clearing step.
        if (!ch_.Keep(Bytes(collected_.begin(), end))) return;
        // Erased after Keep has accepted the copy, so a refused frame is not lost here.
        collected_.erase(collected_.begin(), end);
    }
}

// Empties the three places where an old answer can sit: the line, collected_ and the hand-over.
// The lock is held throughout, so the task cannot collect bytes halfway.
void Reader::ClearPort() {
    PortLock lock(*this);
    std::array<std::uint8_t, 1024> discard{};
    for (;;) {
        // Framed mode ends after clearGuard of silence, the other mode after a full quiet read,
        // which makes its clearing slower.
        auto n = options_.lengthFraming ? port_->ReadWithin(discard, options_.clearGuard) : port_->Read(discard);
        if (!n || *n == 0) break;
    }
    // Bytes collected while no command waited answer an earlier request, not this one.
    collected_.clear();
    // Done with mu_ still held. Both loops offer under that mutex, so no old response can slip in
    // after the slot is emptied.
    ch_.Clear();
}

// Clears first and sends second; the other way round, the clearing could swallow the answer to
// this very request.
Result<void> Reader::Write(Command command, std::span<const std::uint8_t> data) {
    Infof("Write command delay 10 ms");
    std::this_thread::sleep_for(options_.writeDelay);
    Infof("Write command clear buffer");
    ClearPort();
    auto frame = BuildRequest(command, data);
    if (!frame) return std::unexpected(frame.error());
    Result<void> written;
    {
        PortLock lock(*this);
        written = port_->Write(*frame);
    }
    // Logged whether or not the write worked, and through SendLogHex so that the key of an
    // initialise request does not show.
    Infof("Send: %s", SendLogHex(command, *frame));
    return written;
}

// Takes whatever response comes next, as nothing in a frame names the request it answers. The
// clearing step in Write is what ties the two together.
Result<Response> Reader::Read() {
    auto chunk = ch_.Receive(readTimeout_);
    if (!chunk) return Fail("read response timeout");
    Infof("Recv: %s", ToHex(*chunk));
    return SplitResponse(*chunk);
}

Result<void> Reader::CheckStatus(const Response& r, std::string_view errorName, std::string_view shortName) const {
    // The size comes first because the status text is taken from the start of the payload.
    if (r.payload.size() < kStatusSize) return Fail(Sprintf("%s too short (%d bytes)", shortName, r.payload.size()));
    const std::string status = StatusText(r.payload);
    // Success needs both the response code 0 and the success status; one without the other is an
    // error.
    if (r.resp != 0 || status != kStatusSuccess)
        return Fail(Sprintf("%s error (resp=%d, status=%s)", errorName, r.resp, status));
    return {};
}

Result<void> Reader::Initialize(const std::string& keyHex) {
    // Decoded before anything is sent, so a malformed key does not reach the line.
    auto key = FromHex(keyHex);
    if (!key) return std::unexpected(key.error());
    if (auto sent = Write(Command::Initialize, *key); !sent) return sent;
    auto r = Read();
    if (!r) return std::unexpected(r.error());
    if (auto ok = CheckStatus(*r, "initializing response", "initializing response"); !ok) return ok;
    // CheckStatus has vouched for no more than the status bytes; the identifiers need a longer
    // payload.
    if (r->payload.size() < kInitializeSize)
        return Fail(Sprintf("initializing response too short (%d bytes)", r->payload.size()));
    const InitializeInfo ids = ParseInitialize(r->payload);
    // Both identifiers change under one lock, and after the last check, so a failed call leaves
    // the earlier pair in place.
    std::lock_guard lock(idsMutex_);
    mid_ = ids.MID;
    tid_ = ids.TID;
    return {};
}

ReaderResult<CardInfo> Reader::CheckBalance() {
    const Bytes data = CheckBalanceData(Now(), waitTimeout_.load());
    if (auto sent = Write(Command::CheckBalance, data); !sent)
        return ReaderFail(ReaderFault::LineBroken, sent.error().text);
    auto r = Read();
    // A reader with no card on it stays silent: every read failure says "no card".
    if (!r) return ReaderFail(ReaderFault::NoAnswer, "read timeout");
    if (r->payload.size() < kStatusSize)
        return ReaderFail(ReaderFault::Malformed,
                          Sprintf("check balance response too short (%d bytes)", r->payload.size()));
    if (auto ok = CheckStatus(*r, "check balance", "check balance response"); !ok)
        return ReaderFail(ReaderFault::Refused, ok.error().text);
    if (r->payload.size() < kCardInfoSize)
        return ReaderFail(ReaderFault::Malformed,
                          Sprintf("check balance response too short (%d bytes)", r->payload.size()));
    return ParseCardInfo(r->payload);
}

Result<void> Reader::CancelDeductCorrection() {
    // Without data the length is 3 and the whole frame is 7 bytes: 02 00 03 EF 01 04 E9.
    if (auto sent = Write(Command::CancelDeductCorrection, {}); !sent) return sent;
    auto r = Read();
    if (!r) return std::unexpected(r.error());
    return CheckStatus(*r, "cancel deduct", "cancel deduct response");
}

Result<Transaction> Reader::GetLastTransaction() { return QueryLastTransaction().record; }

// The flag beside the record tells whether the reader gave a usable reply: true for a parsed
// record and for a refusal with response code 0 and a readable status, false when sending,
// receiving or parsing failed.
LastTransactionAnswer Reader::QueryLastTransaction() {
    Infof("Trying to get the last transaction");
    if (auto sent = Write(Command::GetLastTransaction, {}); !sent) return {std::unexpected(sent.error()), false};
    auto r = Read();
    if (!r) return {std::unexpected(r.error()), false};
    if (auto ok = CheckStatus(*r, "get last transaction", "get last transaction response"); !ok)
        return {std::unexpected(ok.error()), r->resp == 0 && r->payload.size() >= kStatusSize};
    auto t = ParseTransaction(r->payload);
    if (!t) {
        // A payload that is too short gets the command's name in front; other parse errors pass on
        // their own text.
        if (t.error().fault == TransactionFault::TooShort) return {Fail("get last transaction " + t.error().text), false};
        return {Fail(t.error().text), false};
    }
    Infof("Retrieved deduct via fallback (GetLastTransaction)");
    return {std::move(*t), true};
}

Result<Transaction> Reader::Fallback() {
    auto t = GetLastTransaction();
    if (!t) Errorf("failed to get last transaction. Error: %v", t.error());
    return t;
}

DeductResult Reader::LostAnswer(Bytes raw, const Error& reason, ReaderError whenFallbackFails) {
    Errorf("error: %v", reason);
    auto t = Fallback();
    if (!t) return {std::move(raw), {}, std::move(whenFallbackFails), DeductCertainty::Unknown};
    return {std::move(raw), std::move(*t), std::nullopt, DeductCertainty::Fallback};
}

DeductResult Reader::Deduct(std::uint32_t amount) {
    const Bytes data = DeductData(Now(), amount, waitTimeout_.load());
    if (auto sent = Write(Command::Deduct, data); !sent) {
        Errorf("error: %v", sent.error());
        auto t = Fallback();
        if (!t) return {{}, {}, ReaderError(ReaderFault::LineBroken, t.error().text), DeductCertainty::Unknown};
        return {{}, std::move(*t), std::nullopt, DeductCertainty::Fallback};
    }
    auto r = Read();
    if (!r) return LostAnswer({}, r.error(), ReaderError(ReaderFault::NoAnswer, "read timeout"));
    Bytes raw = std::move(r->payload);
    if (r->resp == 2) return LostAnswer(std::move(raw), Error(), ReaderError(ReaderFault::NoAnswer, "0x02"));
    // An answer without a readable status is as good as lost.
    if (raw.size() < kStatusSize) {
        const Error shortAnswer(Sprintf("deduct response too short (%d bytes)", raw.size()));
        return LostAnswer(std::move(raw), shortAnswer, ReaderError(ReaderFault::Malformed, shortAnswer.text));
    }
    const std::string status = StatusText(raw);
    return DeductStatus(std::move(raw), status);
}

namespace {

// How much of a transaction an answer with a given status can fill in.
enum class Filled { Nothing, Card, CardAndAmount };

struct StatusRow {
    std::string_view status;
    DeductRefusal refusal;
    std::string_view logText;
    Filled filled;
};

// The reader's refusals. Any status not listed here is logged and read as a success.
constexpr StatusRow kDeductStatuses[] = {
    {"011002", DeductRefusal::CardWaitTimeout, "wait card timeout", Filled::Nothing},
    {"011003", DeductRefusal::WrongKey, "reader initialization failed (incorrect key)", Filled::Nothing},
    {"011004", DeductRefusal::InsufficientBalance, "not enough card balance", Filled::Card},
    {"011005", DeductRefusal::ContactLost,
     "reader found lost contact on card transaction / interrupted transaction", Filled::Nothing},
    {"011006", DeductRefusal::PreviousCardExpected,
     "reader expected card from previous transaction (for auto correction purpose)", Filled::Nothing},
    {"011007", DeductRefusal::TooSoon, "deduct interval less than n second (default 2 sec)", Filled::Nothing},
    {"011009", DeductRefusal::InactiveCard, "BNI Inactive Card", Filled::Nothing},
    // "correctionpurpose": the reader's users know the line by this spelling.
    {"011010", DeductRefusal::SameAmountExpected,
     "reader expected same deduct amount from previous transaction (for auto correctionpurpose)",
     Filled::CardAndAmount},
};

ReaderError Refusal(const std::string& status, DeductRefusal refusal) {
    return ReaderError(ReaderFault::Refused, status, refusal);
}

}  // namespace

DeductResult Reader::DeductStatus(Bytes raw, const std::string& status) {
    if (status == kStatusSuccess) return DeductParsed(std::move(raw));
    if (status == "011001") {
        Errorf("general error, raw data: %s", ToHex(raw));
        return {std::move(raw), {}, Refusal(status, DeductRefusal::GeneralError)};
    }
    for (const StatusRow& row : kDeductStatuses) {
        if (row.status != status) continue;
        Errorf("%s", row.logText);
        Transaction t;
        // Only the fields the answer really carries are filled.
        if (row.filled != Filled::Nothing && raw.size() >= 4) t.CardType = CardType(raw[3]);
        if (row.filled != Filled::Nothing && raw.size() >= 12) t.CardNumber = ToHex(std::span(raw).subspan(4, 8));
        if (row.filled == Filled::CardAndAmount && raw.size() >= 17)
            t.DeductAmount = BigEndian32(std::span(raw).subspan(13, 4));
        return {std::move(raw), std::move(t), Refusal(status, row.refusal)};
    }
    Errorf("unhenlded error. Raw data from reader: %s", ToHex(raw));
    // Parsed as the reader's old users did, but a status nobody knows says nothing sure.
    DeductResult parsed = DeductParsed(std::move(raw));
    parsed.certainty = DeductCertainty::Unknown;
    return parsed;
}

DeductResult Reader::DeductParsed(Bytes raw) {
    auto parsed = ParseTransaction(raw);
    if (!parsed && parsed.error().fault == TransactionFault::TooShort) {
        const Error shortAnswer("deduct " + parsed.error().text);
        Errorf("error parsing deduct, raw data: %s", ToHex(raw));
        Transaction keepRaw;
        keepRaw.Raw = ToHex(raw);
        auto result = LostAnswer(std::move(raw), shortAnswer, ReaderError(ReaderFault::Malformed, shortAnswer.text));
        if (result.error) result.transaction = std::move(keepRaw);
        return result;
    }
    if (!parsed) {
        Errorf("error parsing time, raw data: %s", ToHex(raw));
        Errorf("error: %v", parsed.error().text);
        auto t = Fallback();
        if (t) return {std::move(raw), std::move(*t), std::nullopt, DeductCertainty::Fallback};
        // The session sees this record's empty MID, TID and amount and raises its own alerts.
        Transaction keepRaw;
        keepRaw.Raw = ToHex(raw);
        return {std::move(raw), std::move(keepRaw), std::nullopt, DeductCertainty::Unknown};
    }
    Infof("Deduct successful");
    return {std::move(raw), std::move(*parsed), std::nullopt};
}

}  // namespace virerud::paymentreader
