/*
 * Follows a vehicle through numbered steps and sends a report for each. ReportStep records the
 * step, creates a tracking code if the visit starts late, and has SendTracking hand copies of the
 * fields to senders_. The report of VehicleLeftLoop2 carries a summary instead of the caller's
 * description, and the record is then cleared for the next vehicle. GetDuration, SendTracking and
 * the Locked methods take no lock themselves; ReportStep calls them with mu_ held.
 */
#include "lane/LifeCycleTracking.hpp"

#include "config/Config.hpp"
#include "lib/logger/GoFormat.hpp"

#include <algorithm>
#include <string_view>

namespace virerud::lane {

namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr int kRandomChars = 20;

// Each time is rounded down by itself, so 10.9 s to 12.1 s counts as 2 seconds.
std::int64_t WholeSeconds(LifeCycleTracking::Clock::time_point t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

LifeCycleTracking::LifeCycleTracking()
    : random_(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count())) {}

void LifeCycleTracking::SetSenderHandler(TrackingSender sender) {
    std::lock_guard lock(mu_);
    senderHandler_ = std::move(sender);
}

void LifeCycleTracking::SetTrackingCodeHandler(TrackingCodeHandler handler) {
    std::lock_guard lock(mu_);
    codeHandler_ = std::move(handler);
}

void LifeCycleTracking::Reset() {
    std::lock_guard lock(mu_);
    ResetLocked();
}

// LocationId, GateId, TrackingId and the handlers are kept for the next visit.
void LifeCycleTracking::ResetLocked() {
    TimeIn = {};
    TimeOut = {};
    TrackingCode.clear();
    Description.clear();
    Order = 0;
    OrderBool.fill(false);
}

std::string LifeCycleTracking::GenerateTrackingCode() {
    std::lock_guard lock(mu_);
    return GenerateTrackingCodeLocked();
}

// With LocationId "12" and GateId "3" the code is 123 and then 20 drawn characters, 23 in all.
// TimeIn restarts here, so the duration counts from the latest code.
std::string LifeCycleTracking::GenerateTrackingCodeLocked() {
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string code = LocationId + GateId;
    for (int i = 0; i < kRandomChars; ++i) code += kAlphabet[pick(random_)];
    TimeIn = Clock::now();
    TrackingCode = code;
    // Runs with mu_ held, so the handler must not call back into a method that takes it.
    if (codeHandler_) codeHandler_(code);
    return code;
}

void LifeCycleTracking::ReportStep(TrackingStep step, const std::string& description) {
    const int n = static_cast<int>(step);
    std::lock_guard lock(mu_);
    // Order 0 means no step has been reported yet, so this test has to come before Order is set.
    if (step >= TrackingStep::BarrierOpen && Order == 0) GenerateTrackingCodeLocked();
    Order = n;
    // Steps count from 1 and the array from 0, so n must lie between 1 and the array's size.
    OrderBool[static_cast<std::size_t>(n - 1)] = true;
    if (step == TrackingStep::VehicleLeftLoop2) {
        TimeOut = Clock::now();
        // One step never reported is enough for an anomaly; the final step's own flag is already
        // set.
        const bool anomaly = std::ranges::any_of(OrderBool, [](bool reported) { return !reported; });
        Description = logger::Sprintf("duration: %s, anomaly: %v", GetDuration(), anomaly);
    } else {
        Description = description;
    }
    SendTracking();
    // Only after SendTracking has copied the fields, or the last report would go out empty.
    if (step == TrackingStep::VehicleLeftLoop2) ResetLocked();
}

// For 93784 seconds: 1 day, 7384 left for 2 hours, and 93784 % 3600 = 184 for 3 minutes, giving "1
// hari 2 jam 3 menit". Under a minute gives "0 menit".
std::string LifeCycleTracking::GetDuration() const {
    const std::int64_t d = WholeSeconds(TimeOut) - WholeSeconds(TimeIn);
    const std::int64_t days = d / 86400;
    const std::int64_t hours = (d - days * 86400) / 3600;
    const std::int64_t minutes = (d % 3600) / 60;
    if (days > 0) return logger::Sprintf("%d hari %d jam %d menit", days, hours, minutes);
    if (hours > 0) return logger::Sprintf("%d jam %d menit", hours, minutes);
    return logger::Sprintf("%d menit", minutes);
}

void LifeCycleTracking::SendTracking() {
    if (!senderHandler_) {
        config::ConfigLogger().Warn("Tracking Handler is Nil");
        return;
    }
    // Bounded: a back end that stops answering holds a few reports, not every one since.
    const bool taken = senders_.TryStart([sender = senderHandler_, trackingId = TrackingId, gateId = GateId,
                                          code = TrackingCode, order = std::to_string(Order),
                                          description = Description]() mutable {
        // The outcome is the sender's to log; nobody waits for it.
        (void)sender(std::move(trackingId), std::move(gateId), std::move(code), std::move(order),
                     std::move(description));
    });
    if (!taken) config::ConfigLogger().Warn("life cycle tracking not sent: too many unanswered");
}

}  // namespace virerud::lane
