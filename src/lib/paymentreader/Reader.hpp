#pragma once
// The prepaid-card reader: five request/response commands over a serial line, one at a time.
// A background task collects what the reader sends and hands each response to the command that
// is waiting for it; between answers it sleeps on the line rather than reading it in slices. A response ends where its declared length and LRC say; bytes that do not
// make a frame end, as with the oldest readers, at a quiet read.

#include "common/Result.hpp"
#include "lib/logger/LoggerSync.hpp"
#include "lib/paymentreader/Frame.hpp"
#include "lib/paymentreader/Handoff.hpp"
#include "lib/paymentreader/Line.hpp"
#include "lib/paymentreader/ReaderError.hpp"
#include "lib/paymentreader/Records.hpp"

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace virerud::paymentreader {

using ErrorCallback = std::function<void(const Error&)>;

struct ReaderOptions {
    std::chrono::milliseconds readTimeout{10'000};
    std::chrono::milliseconds writeDelay{10};
    std::chrono::milliseconds busyRetry{100};
    // Pause after a failed port read, so a dead line is reported twice a second, not in a spin.
    std::chrono::milliseconds errorPause{500};
    std::uint16_t waitTimeout = 5;
    // Length-aware framing: a response is handed over as soon as its last byte is in, and the
    // clearing step before a request drains only what is buffered plus `clearGuard`. Off: every
    // response ends with a quiet read and the clearing drains until one, for readers that need
    // those pauses.
    bool lengthFraming = true;
    std::chrono::milliseconds quietEnd{500};
    std::chrono::milliseconds clearGuard{20};
    // Local time now, for the date-time of check balance and deduct.
    std::function<std::tm()> now;
};

// How far a deduct's result can be trusted. The reader usually did charge a card whose answer was
// lost, so only a readable answer to this very request says what happened.
enum class DeductCertainty {
    Answered,  // the reader's own answer: a parsed success or a listed refusal
    Fallback,  // the record get last transaction gave after a lost answer: the caller must match it
    Unknown,   // no trustworthy record: the card may or may not have been charged
};

// What a deduct hands back: the raw payload of the answer (empty when there was none), the
// transaction, the error, if any, and how certain it is.
struct DeductResult {
    Bytes raw;
    paymentreader::Transaction transaction;
    std::optional<ReaderError> error;
    DeductCertainty certainty = DeductCertainty::Answered;
};

// Get last transaction as a caller deciding whether a charge happened needs it: a refusal status
// is an answer (the reader has no such record), no answer or an unreadable one leaves it open.
struct LastTransactionAnswer {
    Result<paymentreader::Transaction> record;
    bool answered = false;
};

class Reader {
public:
    static Result<std::unique_ptr<Reader>> Create(std::unique_ptr<Line> line, ErrorCallback onError,
                                                  ReaderOptions options = {});
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    Result<void> Initialize(const std::string& keyHex);
    ReaderResult<CardInfo> CheckBalance();
    DeductResult Deduct(std::uint32_t amount);
    Result<void> CancelDeductCorrection();
    Result<paymentreader::Transaction> GetLastTransaction();
    LastTransactionAnswer QueryLastTransaction();

    std::string GetMID() const;
    std::string GetTID() const;
    // This moment in whole seconds as the reader's records date a command sent now. time(),
    // which dates the commands, reads a clock that can trail system_clock by a few
    // milliseconds, so a charge made right after a request can carry the second before it.
    std::chrono::system_clock::time_point StampTime() const;
    void SetLogger(std::shared_ptr<logger::LoggerSync> log);
    void SetWaitTimeout(std::uint16_t timeout) { waitTimeout_.store(timeout); }

private:
    Reader(std::unique_ptr<Line> line, ErrorCallback onError, ReaderOptions options);

    void ReadLoop(std::stop_token st);
    void ReadLoopFramed(std::stop_token st);
    void OfferFramed();
    void ClearPort();
    Result<void> Write(Command command, std::span<const std::uint8_t> data);
    Result<Response> Read();
    Result<void> CheckStatus(const Response& r, std::string_view errorName, std::string_view shortName) const;
    Result<paymentreader::Transaction> Fallback();
    DeductResult LostAnswer(Bytes raw, const Error& reason, ReaderError whenFallbackFails);
    DeductResult DeductStatus(Bytes raw, const std::string& status);
    DeductResult DeductParsed(Bytes raw);
    std::tm Now() const;

    std::shared_ptr<logger::LoggerSync> Log() const;
    template <class... A> void Infof(std::string_view f, const A&... a) const {
        if (auto l = Log()) l->Infof(f, a...);
    }
    template <class... A> void Warnf(std::string_view f, const A&... a) const {
        if (auto l = Log()) l->Warnf(f, a...);
    }
    template <class... A> void Errorf(std::string_view f, const A&... a) const {
        if (auto l = Log()) l->Errorf(f, a...);
    }

    // The port lock that the sender waits for; the reading task only tries it, and stands back
    // while a sender is queued so that it cannot starve the command.
    class PortLock;

    std::unique_ptr<Line> port_;
    Handoff ch_;
    const std::chrono::milliseconds readTimeout_;
    std::atomic<std::uint16_t> waitTimeout_;
    mutable std::mutex idsMutex_;
    std::string mid_;
    std::string tid_;
    mutable std::mutex logMutex_;
    std::shared_ptr<logger::LoggerSync> log_;
    std::mutex mu_;
    std::atomic<int> sendersWaiting_{0};
    Bytes collected_;  // guarded by mu_
    ErrorCallback onError_;
    ReaderOptions options_;
    std::jthread task_;  // last: stops before the members it uses go away
};

// Opens the named serial port and starts the reader on it.
Result<std::unique_ptr<Reader>> NewReader(const std::string& portName, ErrorCallback onError,
                                          ReaderOptions options = {});

}  // namespace virerud::paymentreader
