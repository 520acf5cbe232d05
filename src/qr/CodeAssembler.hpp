#pragma once
// Collects the characters of one scanned code from the scanner's key reports. A code is finished
// when the scanner has been quiet for longer than the quiet time; one or two characters alone are
// taken for noise and stay as the beginning of the next code. Not thread-safe: the scanner guards
// it with its own mutex and passes in the time, so tests can drive it with made-up times.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace virerud::qr {

using Clock = std::chrono::steady_clock;

struct AssemblerLimits {
    Clock::duration quiet = std::chrono::milliseconds(300);
    // A longer "code" is garbage or a stuck key; it is dropped whole rather than cut short.
    std::size_t maxLength = 4096;
};

enum class ReportOutcome {
    Ignored,     // too short, no key, or Enter
    Added,       // the key's text joined the code
    UnknownKey,  // a key code outside the tables
    Overflowed,  // this key made the code too long: the code will be dropped
    Dropped,     // the code is already too long; the key is discarded
};

struct FedReport {
    ReportOutcome outcome = ReportOutcome::Ignored;
    std::uint8_t code = 0;  // the key code read from the report
};

class CodeAssembler {
public:
    explicit CodeAssembler(AssemblerLimits limits = {}) : limits_(limits) {}

    // One report: byte 0 the modifiers, byte 2 the first key; the other bytes are not read.
    FedReport Add(std::span<const std::uint8_t> report, Clock::time_point now);

    // The finished code, if the scanner has been quiet long enough since its last key.
    std::optional<std::string> TakeFinished(Clock::time_point now);

    // The earliest time at which TakeFinished can finish the collected characters; nullopt
    // when there is nothing that could be finished.
    std::optional<Clock::time_point> Deadline() const;

    std::size_t size() const { return data_.size(); }

private:
    bool Deliverable() const { return overflowed_ || data_.size() > 2; }

    AssemblerLimits limits_;
    std::string data_;
    Clock::time_point lastData_{};
    bool overflowed_ = false;
};

}  // namespace virerud::qr
