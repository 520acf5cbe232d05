#pragma once
// Decides how every credential flow ends: what an accepted entry or exit opens, shows and
// reports, what the lane's reset clears, when the display is restarted under memory pressure,
// when a rate of nothing lets the vehicle out unpaid, and when a stay overruns the cycle limit.

#include "backend/ApiRecords.hpp"
#include "backend/LaneBackend.hpp"
#include "common/Result.hpp"
#include "control/CardSession.hpp"
#include "control/CycleMonitor.hpp"
#include "control/HelpRequests.hpp"
#include "control/LaneDisplay.hpp"
#include "control/LaneSignals.hpp"
#include "lane/Co.hpp"
#include "lane/Core.hpp"
#include "lane/Lane.hpp"
#include "lane/LifeCycleTracking.hpp"
#include "lib/logger/LoggerSync.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace virerud::control {

struct LaneState;

// How a gate-out report ended.
enum class ExitEnd {
    Taken,      // another flow holds the gate-out claim: nothing was sent
    Failed,     // refused or unanswered: the claim is given back
    Held,       // answered, but the caller kept the exit open: the claim is given back
    Dropped,    // answered after the lane was reset for the next vehicle: nothing applied
    Completed,  // reported and completed: the gate-out is done
};

struct ExitReport {
    ExitEnd end = ExitEnd::Taken;
    backend::WithError<std::string> answer;  // the transaction ID the exit is known by, or why not
};

// What a caller of ReportExit adds around the report.
struct ExitSteps {
    bool claimed = false;  // the caller holds the gate-out claim already
    // The driver has paid (a card charged): a refused or unanswered report completes the exit
    // too, as long as `answered` lets it; the exit row keeps the report for later delivery.
    bool paid = false;
    // On the loop with the answer, while the lane is still at the visit reported; true lets a
    // successful report complete the exit. Without it the answer's ID becomes the visit's.
    std::function<bool(const backend::WithError<std::string>& answer)> answered;
};

class Completion {
public:
    // What the completion asks of the other areas, the back end and the system.
    struct Hooks {
        std::function<void()> openBarrier;
        std::function<void()> stopQrisPoll;
        std::function<void()> clearTrackingCode;
        std::function<void(const std::string& file)> prompt;
        std::function<Result<std::uint64_t>()> usedMemory;  // bytes; meminfoPath when empty
        std::string meminfoPath = "/proc/meminfo";
        // A vehicle left while its card charge's outcome is unknown; empty without a card session.
        std::function<void()> leftWithChargeOpen;
    };

    Completion(logger::LoggerSync& log, LaneState& lane, LaneSignals& signals, LaneDisplay& display,
               lane::LifeCycleTracking& tracking, HelpDesk& help, lane::Core& core, backend::LaneBackend& backend,
               CardSession& card, Hooks hooks);
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;

    // These run on the lane's loop; called from another thread they wait for it there.
    //
    // An accepted entry or exit: the barrier opens, the welcome or goodbye screen and prompt.
    void TransactionSuccess();
    // The same as an event of its own on the loop, after the caller's step: how another area's
    // flow hands its accepted visit over. Dropped when the lane was reset before it runs.
    void TransactionSucceeded();
    // Back to idle for the next vehicle; held back while a card charge's outcome is unknown,
    // until ChargeEnded.
    void ResetLane();
    void ChargeEnded();
    // The same, refused while the visit is being reported to the back end.
    lane::Lane::EndRefused ResetLaneUnlessReporting();

    // A vehicle settled on loop 1: its cycle watch and its tracking code.
    void StartVisit();
    // Seconds a stay may last before the operator is called; from the next visit on.
    void SetCycleLimit(std::int64_t seconds) { cycleMonitor_.SetTimeout(seconds); }

    // Completes the exit without payment when the rate is nothing.
    lane::Co<> ExitIfFree(std::int64_t rate);
    // The one way an exit is reported, on the loop: claims the gate-out (unless the caller holds
    // it), reports the exit to the back end, then gives the claim back (refused, unanswered, kept
    // open by the caller) or completes the exit and marks the gate-out done.
    lane::Co<ExitReport> ReportExit(backend::GateOutRequest req, ExitSteps steps = {});

    // True when the system's used memory is above the limit in megabytes.
    bool MemoryAbove(std::int64_t limitMb);

private:
    template <class F>
    auto onLoop(const char* what, F step);
    void startVisit();
    void transactionSuccess();
    void resetLane();
    void chargeEnded();
    lane::Lane::EndRefused resetLaneUnlessReporting();
    void afterVisitEnded();
    void restartDisplayIfMemoryHigh();
    lane::Co<> restartDisplay();
    Result<std::uint64_t> usedMemoryBytes();

    logger::LoggerSync& log_;
    LaneState& lane_;
    LaneSignals& signals_;
    LaneDisplay& display_;
    lane::LifeCycleTracking& tracking_;
    lane::Core& core_;
    backend::LaneBackend& backend_;
    CardSession& card_;
    lane::Offload io_;
    Hooks hooks_;
    CycleMonitor cycleMonitor_;
    // The loop's alone.
    bool resetHeld_ = false;
    bool restartUnderWay_ = false;  // until the idle screen
};

}  // namespace virerud::control
