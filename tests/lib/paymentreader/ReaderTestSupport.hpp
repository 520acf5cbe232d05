/*
 * Builds the byte frames a card reader would send and supplies a fake line that plays them back.
 * The payload helpers lay out fields in the order the parser expects, and ResponseFrame wraps a
 * payload with start byte, length, response code and checksum. FakeLine holds a queue of answers
 * per command: a write takes the next one and puts its bytes where reads will find them. Test
 * thread and reading task share that state, so its methods take one mutex and wake waiting readers
 * after bytes arrive or the line breaks.
 */
#pragma once
// Frames and payloads as the reader sends them, and an in-memory line that answers requests.

#include "lib/paymentreader/Frame.hpp"
#include "lib/paymentreader/Line.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace virerud::paymentreader::testing {

inline const Bytes kMid{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
inline const Bytes kTid{0x0a, 0x0b, 0x0c, 0x0d};
// The digits are packed two to a byte, so these eight bytes read as "6032980000001234".
inline const Bytes kNumber{0x60, 0x32, 0x98, 0x00, 0x00, 0x00, 0x12, 0x34};
inline const Bytes kWhen{0x14, 0x12, 0x20, 0x25, 0x09, 0x15, 0x30};  // 14 Dec 2025 09:15:30

inline std::tm LocalTm(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0. The -1 below leaves it to the C library to
    // work out daylight saving time.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return tm;
}

inline void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
inline void Append32(Bytes& out, std::uint32_t v) {
    // High byte first: 5000 = 0x1388 is appended as 00 00 13 88.
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline Bytes Status(std::uint32_t sixDigits) {  // 0x011004 -> 01 10 04
    return {static_cast<std::uint8_t>(sixDigits >> 16), static_cast<std::uint8_t>(sixDigits >> 8),
            static_cast<std::uint8_t>(sixDigits)};
}

inline Bytes ResponseFrame(std::uint8_t resp, const Bytes& payload) {
    // The length counts the response code and the payload, but not the start byte, itself or the
    // checksum. A bare three-byte status gives 4.
    const std::size_t length = payload.size() + 1;
    Bytes f{0x02, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), resp};
    Append(f, payload);
    // Computed last, over length, response code and payload, leaving out the start byte.
    f.push_back(Lrc(std::span(f).subspan(1)));
    return f;
}

inline Bytes CardTransactionPayload(std::uint32_t amount = 5000, std::uint32_t remain = 45000,
                                    std::uint32_t counter = 7, const Bytes& when = kWhen,
                                    std::uint32_t status = 0x000000) {
    // The fields start at these offsets: status 0, card type 3, MID 4, TID 12, time 16, card
    // number 23, amount 31, remaining balance 35, counter 39, and three closing bytes at 43, for
    // 46 in all. Tests cut or patch payloads by these positions.
    Bytes p = Status(status);
    p.push_back(5);
    Append(p, kMid);
    Append(p, kTid);
    Append(p, when);
    Append(p, kNumber);
    Append32(p, amount);
    Append32(p, remain);
    Append32(p, counter);
    Append(p, {0xaa, 0xbb, 0xcc});
    return p;
}

inline Bytes QRTransactionPayload() {
    // Same as a card transaction up to the time. Then come the payment type at 23, the amount at
    // 24, the order id at 28 and the transaction id at 50, for 89 bytes in all. The ids are rising
    // byte runs, so a parser reading from a shifted offset gives a different text.
    Bytes p = Status(0);
    p.push_back(9);
    Append(p, kMid);
    Append(p, kTid);
    Append(p, kWhen);
    p.push_back(3);           // QR payment type
    Append32(p, 12000);       // amount
    for (int i = 0; i < 22; ++i) p.push_back(static_cast<std::uint8_t>(0x10 + i));  // order id
    for (int i = 0; i < 36; ++i) p.push_back(static_cast<std::uint8_t>(0x40 + i));  // transaction id
    p.push_back(0xee);        // not read
    Append(p, {0xf1, 0xf2});  // RFU
    return p;
}

inline Bytes InitializePayload() {
    Bytes p = Status(0);
    Append(p, kMid);
    Append(p, kTid);
    return p;
}

inline Bytes CardInfoPayload(std::uint8_t type, std::uint32_t balance) {
    Bytes p = Status(0);
    p.push_back(type);
    Append(p, kNumber);
    Append32(p, balance);
    return p;
}

// A line whose far end answers each request from a script: per command, a queue of frames to
// send back (nullopt: stay silent). Reads return what has arrived or nothing after `quiet`.
class FakeLine final : public Line {
public:
    explicit FakeLine(std::chrono::milliseconds quiet = std::chrono::milliseconds(10)) : quiet_(quiet) {}

    // An answer made when its request arrives, as a record the reader dates by its own clock.
    using Answer = std::function<std::optional<Bytes>()>;

    void Script(Command command, std::optional<Bytes> answer) {
        ScriptAnswer(command, [answer = std::move(answer)] { return answer; });
    }
    // The callable runs inside Write with the mutex held, so it must not call back into this line:
    // the mutex is not recursive.
    void ScriptAnswer(Command command, Answer answer) {
        std::lock_guard lock(mutex_);
        script_[command].push_back(std::move(answer));
    }
    // Bytes arrive without a request, as a late answer would.
    void Inject(const Bytes& bytes) {
        {
            std::lock_guard lock(mutex_);
            incoming_.insert(incoming_.end(), bytes.begin(), bytes.end());
        }
        cv_.notify_all();
    }
    void SetMaxChunk(std::size_t n) {
        std::lock_guard lock(mutex_);
        maxChunk_ = n;
    }
    // Permanent: nothing sets the flag back. Waiting readers are woken so that they meet the error
    // at once.
    void Break() {
        {
            std::lock_guard lock(mutex_);
            broken_ = true;
        }
        cv_.notify_all();
    }
    // Reads of the line so far, silent ones included.
    std::size_t Reads() {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    // Returns a copy made under the lock, so a test can examine it while the reader keeps writing.
    std::vector<Bytes> Written() {
        std::lock_guard lock(mutex_);
        return written_;
    }

    Result<std::size_t> Read(std::span<std::uint8_t> buffer) override { return ReadWithin(buffer, quiet_); }

    Result<std::size_t> ReadWithin(std::span<std::uint8_t> buffer, std::chrono::milliseconds within) override {
        std::unique_lock lock(mutex_);
        ++reads_;
        if (broken_) return Fail("read fake: Input/output error");
        cv_.wait_for(lock, within, [&] { return !incoming_.empty(); });
        // Zero when nothing came in time, which is a normal silent read and not an error. Bytes
        // beyond the buffer or the chunk limit stay queued for the next read.
        const std::size_t n = std::min({buffer.size(), incoming_.size(), maxChunk_});
        std::copy_n(incoming_.begin(), n, buffer.begin());
        incoming_.erase(incoming_.begin(), incoming_.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }

    Result<bool> WaitReadable(std::chrono::milliseconds within, std::stop_token st) override {
        std::unique_lock lock(mutex_);
        // A broken line counts as readable, because the read that follows is what delivers the
        // error.
        const auto there = [&] { return broken_ || !incoming_.empty(); };
        // A negative time means no limit: the wait then ends on bytes, a break or a stop request.
        // The result is false if it ended with neither bytes nor a break.
        if (within < std::chrono::milliseconds::zero()) return cv_.wait(lock, st, there);
        return cv_.wait_for(lock, st, within, there);
    }

    Result<void> Write(std::span<const std::uint8_t> data) override {
        {
            std::lock_guard lock(mutex_);
            if (broken_) return Fail("write fake: Input/output error");
            written_.emplace_back(data.begin(), data.end());
            for (const auto& [command, queue] : script_) {
                const auto code = CommandCode(command);
                // The command code sits after the start byte and two length bytes. The size is
                // checked first so that the comparison cannot run past a short request.
                if (data.size() < 6 || !std::equal(code.begin(), code.end(), data.begin() + 3)) continue;
                auto& q = script_[command];
                // An unscripted command, or one whose queue is used up, is met with silence,
                // though the request is still recorded.
                if (q.empty()) break;
                // A nullopt adds no bytes but is still removed below, so one scripted silence
                // covers exactly one request.
                if (const auto answer = q.front()()) incoming_.insert(incoming_.end(), answer->begin(), answer->end());
                q.pop_front();
                break;
            }
        }
        cv_.notify_all();
        return {};
    }

private:
    std::chrono::milliseconds quiet_;
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::deque<std::uint8_t> incoming_;
    std::map<Command, std::deque<Answer>> script_;
    std::vector<Bytes> written_;
    std::size_t maxChunk_ = SIZE_MAX;
    std::size_t reads_ = 0;
    bool broken_ = false;
};

}  // namespace virerud::paymentreader::testing
