/*
 * Puts a session on a FakeLine through the openReader option, so a test scripts answer frames for
 * a Command, calls Poll and checks what reached Seen. The alert, read and deduct callbacks record
 * under Seen's mutex, wake waiters and then run the test's own hook. The loop, plate, amount and
 * completed values are fetched from fixture members whenever the session asks, so a test may
 * change them between polls. Timings and the last-transaction path are copied by Open, so they
 * must be set before SetUp runs, usually in a derived fixture's constructor.
 */
#pragma once
// A payment session over an in-memory reader line whose answers each test scripts, with every
// controller hook recorded.

#include "lib/paymentreader/ReaderTestSupport.hpp"
#include "payment/STI.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace virerud::payment::testing {

using namespace std::chrono_literals;
using namespace paymentreader::testing;
using paymentreader::Bytes;
using paymentreader::Command;

struct AlertSeen {
    std::string message, code, icon;
};
struct ReadSeen {
    std::string type, number;
    std::uint32_t balance = 0;
};
using DeductSeen = DeductOutcome;

inline const StiIcons kIcons{"http://icons/ScannerTidakTerhubung.svg", "http://icons/PembayaranQRIS.svg"};

// Everything the session told the controller and the display.
struct Seen {
    // Guards the vectors below, since callbacks may come from a polling thread or from the task
    // that shows an alert.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<AlertSeen> alerts;
    std::vector<ReadSeen> reads;
    std::vector<DeductSeen> deducts;
    std::vector<Error> readerErrors;

    // The predicate runs with the mutex held, so it must read the vectors directly: Alerts(),
    // Deducts() or Reads() would lock the same mutex again. A new reader error does not notify, so
    // a wait on readerErrors may last until the limit. False means the predicate still failed at
    // the limit.
    template <class F> bool WaitFor(F pred, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [&] { return pred(); });
    }
    std::vector<AlertSeen> Alerts() {
        std::lock_guard lock(mutex);
        return alerts;
    }
    std::vector<DeductSeen> Deducts() {
        std::lock_guard lock(mutex);
        return deducts;
    }
    std::vector<ReadSeen> Reads() {
        std::lock_guard lock(mutex);
        return reads;
    }
};

inline paymentreader::ReaderOptions FastReader() {
    paymentreader::ReaderOptions options;
    // Open overwrites this with the fixture's readTimeout.
    options.readTimeout = 300ms;
    options.writeDelay = 0ms;
    options.busyRetry = 2ms;
    options.errorPause = 50ms;
    return options;
}

// Runs fn and fails the whole run if it does not return in time (a deadlock).
inline void WithinOrAbort(const std::function<void()>& fn, std::chrono::seconds limit = 10s) {
    // The async policy forces a real thread; a deferred task would never become ready in wait_for.
    auto done = std::async(std::launch::async, fn);
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "call did not return: the session deadlocked";
        std::fprintf(stderr, "deadlock detected, aborting\n");
        // Returning instead would hang, because the destructor of a future from std::async waits
        // for its task.
        std::_Exit(1);
    }
    // Rethrows here whatever fn threw on the other thread.
    done.get();
}

// The reader's BCD date-time of this moment, as a deduct sent now would carry.
inline Bytes WhenAt(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    // Packs two decimal digits into a byte, so 45 becomes 0x45. It holds 0 to 99, which is why the
    // year is split: 2024 gives 0x20, 0x24.
    const auto bcd = [](int v) { return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10)); };
    const int year = tm.tm_year + 1900;
    return {bcd(tm.tm_mday), bcd(tm.tm_mon + 1), bcd(year / 100), bcd(year % 100), bcd(tm.tm_hour), bcd(tm.tm_min),
            bcd(tm.tm_sec)};
}
inline Bytes WhenNow() { return WhenAt(std::time(nullptr)); }

// A deduct payload with chosen amount, remaining balance and counter; MID/TID as the reader's
// initialisation reports them unless changed by the caller.
inline Bytes DeductPayload(std::uint32_t amount, std::uint32_t remain, std::uint32_t counter) {
    return CardTransactionPayload(amount, remain, counter);
}

class StiTest : public ::testing::Test {
protected:
    static constexpr std::string_view kKey = "00112233445566778899aabbccddeeff";

    // Opens a session whose reader line answers initialisation as scripted.
    Result<std::unique_ptr<STI>> Open(std::optional<Bytes> initAnswer, bool openFails = false) {
        StiOptions options;
        options.reader = FastReader();
        options.reader.readTimeout = readTimeout;
        options.reader.now = readerNow;
        options.writeLogFiles = false;
        options.pollInterval = pollInterval;
        options.resolveInterval = resolveInterval;
        options.resolveFor = resolveFor;
        options.lastTransactionPath = lastTransactionPath;
        options.openReader = [this, initAnswer, openFails](const std::string& port,
                                                            paymentreader::ErrorCallback onError,
                                                            paymentreader::ReaderOptions ro)
            -> Result<std::unique_ptr<paymentreader::Reader>> {
            if (openFails) return Fail("open " + port + ": no such file or directory");
            auto owned = std::make_unique<FakeLine>();
            // The Reader takes ownership, so this pointer is valid only while that Reader lives.
            // Another Open that gets this far redirects it to the new line.
            line = owned.get();
            // Scripted before the Reader exists, so the answer is waiting when initialisation
            // asks; nullopt means silence.
            line->Script(Command::Initialize, initAnswer);
            return paymentreader::Reader::Create(std::move(owned), std::move(onError), ro);
        };
        return STI::Initialize(
            std::string(kKey), "/dev/ttyFAKE",
            [this](const Error& e) {
                std::lock_guard lock(seen.mutex);
                seen.readerErrors.push_back(e);
            },
            [this] { return lprDetected.load(); },
            [this](const std::string& m, const std::string& c, const std::string& i) -> Result<> {
                const AlertSeen a{m, c, i};
                {
                    std::lock_guard lock(seen.mutex);
                    seen.alerts.push_back(a);
                }
                seen.cv.notify_all();
                // Called after the lock is released, since the hook may read Seen or call back
                // into the session.
                if (onAlert) onAlert(a);
                return {};
            },
            kIcons, options);
    }

    void SetUp() override {
        auto opened = Open(ResponseFrame(0, InitializePayload()));
        ASSERT_TRUE(opened.has_value()) << opened.error().text;
        sti = std::move(*opened);
        sti->SetLoopReader([this] { return loop1.load(); });
        sti->SetReadcardCallback([this](const std::string& t, const std::string& n, std::uint32_t b) {
            {
                std::lock_guard lock(seen.mutex);
                seen.reads.push_back({t, n, b});
            }
            seen.cv.notify_all();
            if (onRead) onRead();
        });
        sti->SetDeductCallback([this](const DeductOutcome& outcome) {
            {
                std::lock_guard lock(seen.mutex);
                seen.deducts.push_back(outcome);
            }
            seen.cv.notify_all();
            if (onDeduct) onDeduct();
        });
        sti->SetReadTransactionStatus([this] { return completed.load(); });
        sti->GetTID();
        sti->GetMID();
        sti->SetTempTransaction([this]() -> Result<std::uint32_t> {
            if (amountError) return Fail(*amountError);
            return amount.load();
        });
        // In Idle a poll sends nothing, so tests start from a session that is ready to read a
        // card.
        sti->SetState(CardSessionState::Readcard);
    }

    // Members are destroyed in reverse order, so seen and the atomics would go before sti, while
    // its callbacks still use them. Ending the session here prevents that.
    void TearDown() override { sti.reset(); }

    std::size_t Sent(Command command) {
        const auto code = paymentreader::CommandCode(command);
        std::size_t n = 0;
        for (const auto& f : line->Written())
            if (f.size() >= 6 && std::equal(code.begin(), code.end(), f.begin() + 3)) ++n;
        return n;
    }

    // A card on the reader for the next check balance.
    void CardOnReader(std::uint32_t balance, std::uint8_t type = 5) {
        // Answers a single check balance; a visit that reads the card and then charges it needs
        // two calls.
        line->Script(Command::CheckBalance, ResponseFrame(0, CardInfoPayload(type, balance)));
    }

    std::chrono::milliseconds pollInterval{500};
    std::chrono::milliseconds readTimeout{300};
    // Zero lets consecutive polls each ask for the last transaction while a deduct's outcome is
    // open.
    std::chrono::milliseconds resolveInterval{0};
    std::chrono::milliseconds resolveFor{60'000};
    std::string lastTransactionPath;
    std::function<std::tm()> readerNow;  // the reader's clock; empty: the real one
    std::unique_ptr<STI> sti;
    FakeLine* line = nullptr;
    Seen seen;
    std::atomic<bool> loop1{true};
    std::atomic<bool> completed{false};
    std::atomic<bool> lprDetected{true};
    std::atomic<std::uint32_t> amount{5000};
    // Not atomic, unlike the values above, so set this and the hooks below only while no other
    // thread is polling.
    std::optional<std::string> amountError;
    std::function<void()> onRead;
    std::function<void()> onDeduct;
    std::function<void(const AlertSeen&)> onAlert;
};

}  // namespace virerud::payment::testing
