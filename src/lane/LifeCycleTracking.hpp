#pragma once
// One vehicle's passage through the lane in five fixed steps, each reported to the back end as
// it happens; the last one carries the time spent at the gate.

#include "common/Result.hpp"
#include "common/TaskGroup.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>

namespace virerud::lane {

// The five steps in the order a vehicle passes them; the value is the order sent.
enum class TrackingStep : int {
    PlateRecognised = 1,   // plate check answered with a recognised plate
    TransactionDone = 2,   // transaction succeeded
    BarrierOpen = 3,       // barrier reached its top limit
    VehicleOnLoop2 = 4,    // vehicle arrived on loop 2
    VehicleLeftLoop2 = 5,  // vehicle left loop 2
};

// Sends one step: tracking id, gate id, tracking code, order (decimal), description.
using TrackingSender = std::function<Result<>(std::string trackingId, std::string gateId, std::string trackingCode,
                                              std::string order, std::string description)>;
// Receives every new tracking code, so the back-end client can send it with its requests.
using TrackingCodeHandler = std::function<void(const std::string& code)>;

// Fields are public for callers that hold the record's lock (lock()/unlock(), or std::scoped_lock
// on the record). GenerateTrackingCode, ReportStep, Reset and the setters take the lock
// themselves; GetDuration and SendTracking expect the caller to hold it.
class LifeCycleTracking {
public:
    using Clock = std::chrono::system_clock;

    LifeCycleTracking();
    LifeCycleTracking(const LifeCycleTracking&) = delete;
    LifeCycleTracking& operator=(const LifeCycleTracking&) = delete;
    // Waits for sending tasks still running.
    ~LifeCycleTracking() = default;

    void lock() { mu_.lock(); }
    void unlock() { mu_.unlock(); }
    bool try_lock() { return mu_.try_lock(); }

    void SetSenderHandler(TrackingSender sender);
    // Called under the record's lock with each new code; it must not call back into this record.
    void SetTrackingCodeHandler(TrackingCodeHandler handler);

    // Clears the life cycle; the sender, TrackingId, GateId and LocationId stay.
    void Reset();

    // Starts a life cycle: TimeIn := now, TrackingCode := LocationId + GateId + 20 random
    // characters of a-z, A-Z, 0-9. Returns the code, which also goes to the code handler.
    std::string GenerateTrackingCode();

    // Reports a step with its description and starts sending it. Steps from BarrierOpen on
    // first start a life cycle when none has begun. VehicleLeftLoop2 ignores description: it stamps
    // TimeOut and sends the duration and whether any step was missed, then clears the record in
    // the same locked step, so a life cycle that a vehicle on loop 1 has just started cannot be
    // wiped by a separate reset.
    void ReportStep(TrackingStep step, const std::string& description = {});

    // Time between TimeIn and TimeOut as Indonesian text. Caller holds the lock.
    std::string GetDuration() const;

    // Sends the current step on a task of its own, without waiting; with no sender installed it
    // only logs a warning. Caller holds the lock.
    void SendTracking();

    Clock::time_point TimeIn{};
    Clock::time_point TimeOut{};
    std::string TrackingId;  // no flow sets it; sent empty
    std::string TrackingCode;
    int Order = 0;
    std::array<bool, 5> OrderBool{};
    std::string Description;
    std::string GateId;
    std::string LocationId;

private:
    std::string GenerateTrackingCodeLocked();
    void ResetLocked();

    std::mutex mu_;
    TrackingSender senderHandler_;
    TrackingCodeHandler codeHandler_;
    std::mt19937_64 random_;
    // Last, so that it is destroyed first: sending tasks hold copies only, never this record.
    TaskGroup senders_{TaskLimits{.name = "tracking-send"}};
};

}  // namespace virerud::lane
