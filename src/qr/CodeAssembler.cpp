/*
 * Appends each key's text to one buffer and hands the buffer out after a quiet spell. Add moves
 * lastData_ with every key that has text, and TakeFinished and Deadline measure the quiet time
 * from there. Once a code is too long, a flag stands in for the buffer until the same quiet spell
 * ends it.
 */
#include "qr/CodeAssembler.hpp"

#include "qr/KeyMap.hpp"

#include <utility>

namespace virerud::qr {

namespace {
constexpr std::size_t kMinReport = 3;
constexpr std::size_t kModifierByte = 0;
constexpr std::size_t kKeyByte = 2;
}  // namespace

FedReport CodeAssembler::Add(std::span<const std::uint8_t> report, Clock::time_point now) {
    if (report.size() < kMinReport) return {};
    const std::uint8_t code = report[kKeyByte];
    if (code == kKeyNone || code == kKeyEnter) return {ReportOutcome::Ignored, code};
    auto text = keyFromScanCode(code, report[kModifierByte]);
    if (!text) return {ReportOutcome::UnknownKey, code};
    // Set before the overflow check, so dropped keys also prolong the wait and the tail of an
    // overlong code cannot start a new one.
    lastData_ = now;
    if (overflowed_) return {ReportOutcome::Dropped, code};
    // With a limit of 4096, a code of exactly 4096 characters still fits; one more overflows.
    if (data_.size() + text->size() > limits_.maxLength) {
        overflowed_ = true;
        data_.clear();
        return {ReportOutcome::Overflowed, code};
    }
    data_ += *text;
    return {ReportOutcome::Added, code};
}

std::optional<std::string> CodeAssembler::TakeFinished(Clock::time_point now) {
    if (!Deliverable() || now - lastData_ <= limits_.quiet) return std::nullopt;
    if (overflowed_) {
        overflowed_ = false;
        return std::nullopt;
    }
    return std::exchange(data_, {});
}

std::optional<Clock::time_point> CodeAssembler::Deadline() const {
    if (!Deliverable()) return std::nullopt;
    // "Longer than the quiet time": the first moment strictly after it.
    return lastData_ + limits_.quiet + Clock::duration(1);
}

}  // namespace virerud::qr
