// Decides how every credential flow ends: what an accepted entry or exit opens, shows and
// reports, what the lane's reset clears, when the display is restarted under memory pressure,
// when a rate of nothing lets the vehicle out unpaid, and when a stay overruns the cycle limit.

#include "control/Completion.hpp"

#include "control/LaneState.hpp"
#include "control/Utilities.hpp"
#include "lib/logger/GoFormat.hpp"

#include <algorithm>
#include <fstream>

namespace virerud::control {

using namespace std::chrono_literals;
using lane::State;

namespace {

constexpr std::int64_t kMemoryLimitMb = 900;

// Used memory as the system reports it: total minus available.
Result<std::uint64_t> MemInfoUsedBytes(const std::string& path) {
    std::ifstream in(path);
    if (!in) return Fail("open " + path + ": no such file or directory");
    std::uint64_t total = 0, available = 0;
    std::string key, unit;
    std::uint64_t value = 0;
    while (in >> key >> value) {
        std::getline(in, unit);
        if (key == "MemTotal:") total = value * 1024;
        else if (key == "MemAvailable:") available = value * 1024;
    }
    if (total == 0) return Fail(path + ": no MemTotal");
    return total - std::min(total, available);
}

}  // namespace

Completion::Completion(logger::LoggerSync& log, LaneState& lane, LaneSignals& signals, LaneDisplay& display,
                       lane::LifeCycleTracking& tracking, HelpDesk& help, lane::Core& core, backend::LaneBackend& backend,
                       CardSession& card, Hooks hooks)
    : log_(log), lane_(lane), signals_(signals), display_(display), tracking_(tracking), core_(core),
      backend_(backend), card_(card), io_(core.io()), hooks_(std::move(hooks)),
      // The gate's limit arrives with its parameters (SetCycleLimit).
      cycleMonitor_(log, core.loop(), core.io(), 0,
                    CycleMonitor::Hooks{[&signals] { return signals.Loop1(); }, [&help]() -> Result<> {
                                            auto sent = help.Raise("emergency_cyclemonitor");
                                            if (!sent) return Fail(sent.error().text);
                                            return {};
                                        }}) {}

// Every step of the completion runs on the lane's loop; a caller elsewhere waits for it there.
template <class F>
auto Completion::onLoop(const char* what, F step) {
    auto done = core_.Call(std::move(step));
    if (!done) log_.Errorf("lane loop refused the step: %s not done", what);
    return done;
}

void Completion::StartVisit() {
    (void)onLoop("visit start", [this] { startVisit(); });
}

void Completion::startVisit() {
    cycleMonitor_.Start();
    tracking_.GenerateTrackingCode();
}

void Completion::TransactionSuccess() {
    (void)onLoop("transaction success", [this] { transactionSuccess(); });
}

void Completion::TransactionSucceeded() {
    const std::uint64_t visit = lane_.flag.Visit();
    core_.loop().PostAfter(lane::LaneLoop::Clock::duration::zero(), [this, visit] {
        if (lane_.flag.Visit() != visit) {
            log_.Warn("transaction success dropped: the lane was reset meanwhile");
            return;
        }
        transactionSuccess();
    });
}

void Completion::ResetLane() {
    (void)onLoop("lane reset", [this] { resetLane(); });
}

void Completion::ChargeEnded() {
    (void)onLoop("lane reset after the charge", [this] { chargeEnded(); });
}

lane::Lane::EndRefused Completion::ResetLaneUnlessReporting() {
    return onLoop("lane reset", [this] { return resetLaneUnlessReporting(); }).value_or(lane::Lane::EndRefused::None);
}

void Completion::transactionSuccess() {
    // The barrier's command is the barrier's own event, first after this step; never refused.
    core_.loop().PostAfter(lane::LaneLoop::Clock::duration::zero(), hooks_.openBarrier);
    cycleMonitor_.Stop("finish");
    tracking_.ReportStep(lane::TrackingStep::TransactionDone);

    const backend::Gate g = lane_.params.gate();
    const bool exitGate = g.Kind() == backend::LaneKind::Exit;
    const lane::PaidVisit paid = lane_.flag.VisitSucceeded(exitGate);
    const lane::TransactionData& data = paid.data;
    const bool cardPaid = paid.route == lane::PaidBy::Card;
    const std::string duration = getDuration(data.InDate, data.OutDate, log_);
    const std::string priceText = logger::Sprintf("Rp %d", data.Price.whole());
    const std::string totalText = formatRupiah(data.Price + data.Fine);
    if (cardPaid) {
        log_.Info("temp transaction success " + data.TransactionId);
    } else {
        log_.Info("transaction success " + data.TransactionId);
    }
    // The session's setters never wait for the reader.
    if (exitGate && !g.STIDisable) card_.Paid();
    log_.Info("transaction:  | " + data.LicensePlate + " | " + data.InDate + " | " + data.OutDate + " | " + priceText);
    lane_.flag.SetTransactionStatus(true);

    if (!exitGate) {
        (void)display_.GateIn({.message = "Selamat Datang",
                          .memberName = data.MemberName,
                          .licensePlate = data.LicensePlate,
                          .timeIn = data.InDate,
                          .image1 = data.LicensePlateImage,
                          .image2 = data.VehicleImage,
                          .image3 = data.FaceImage});
        hooks_.prompt("./media/v2/selamat_datang.mp3");
    } else {
        const std::string balance =
            cardPaid && data.PaymentMethod == "Prepaid Card" ? formatRupiah(data.CardBalance) : std::string{};
        (void)display_.GateOut({.message = "Selamat Jalan",
                           .memberName = data.MemberName,
                           .cardBalance = balance,
                           .licensePlate = data.LicensePlate,
                           .timeIn = data.InDate,
                           .timeOut = data.OutDate,
                           .price = priceText,
                           .totalPrice = totalText,
                           .duration = duration,
                           .image1 = data.LicensePlateImage,
                           .image2 = data.VehicleImage,
                           .image3 = data.FaceImage});
        hooks_.prompt("./media/v2/selamat_jalan.mp3");
    }
    lane_.flag.ResetCharge();
}

void Completion::resetLane() {
    if (!lane_.flag.EndVisitUnlessCharging()) {
        resetHeld_ = true;
        log_.Warn("reset deferred until the card charge outcome is known");
        // The operator's call waits on the back end.
        if (hooks_.leftWithChargeOpen && !signals_.Loop1() && !io_([this] { hooks_.leftWithChargeOpen(); }))
            log_.Error("lane I/O queue full, operator not called for the open card charge");
        return;
    }
    resetHeld_ = false;
    (void)display_.Standby();
    afterVisitEnded();
}

void Completion::chargeEnded() {
    if (!std::exchange(resetHeld_, false)) return;
    // A vehicle back on loop 1 meanwhile is still this visit's.
    if (signals_.Loop1()) return;
    resetLane();
}

lane::Lane::EndRefused Completion::resetLaneUnlessReporting() {
    const lane::Lane::EndRefused refused = lane_.flag.EndVisitUnlessReporting();
    if (refused != lane::Lane::EndRefused::None) return refused;
    (void)display_.Standby();
    afterVisitEnded();
    return refused;
}

// What follows the lane's reset: the visit's poll, tracking code, cycle and card session end.
void Completion::afterVisitEnded() {
    hooks_.stopQrisPoll();
    hooks_.clearTrackingCode();
    if (signals_.Loop1() && cycleMonitor_.IsRunning()) cycleMonitor_.Stop("reset");
    log_.Info("reset control.");
    const backend::Gate g = lane_.params.gate();
    if (g.Kind() == backend::LaneKind::Exit && !g.STIDisable) card_.Reset();
    log_.Info("UI memory check");
    restartDisplayIfMemoryHigh();
}

// After the gate's delay with the lane empty, restarts the display when memory runs short and
// shows the idle screen 10 s later; one restart at a time.
void Completion::restartDisplayIfMemoryHigh() {
    if (restartUnderWay_) {
        log_.Warn("another restart UI process is running, skip this");
        return;
    }
    if (signals_.Loop1()) return;
    restartUnderWay_ = true;
    (void)core_.Spawn(restartDisplay());
}

// The waits are the loop's; the memory check and the display's calls are the workers'.
lane::Co<> Completion::restartDisplay() {
    const std::int64_t delay = lane_.params.gate().RestartFeDelay;
    log_.Infof("wait for %d seconds", delay);
    co_await core_.Sleep(std::chrono::seconds(std::max<std::int64_t>(0, delay)));
    if (!signals_.Loop1()) {
        const auto high = co_await core_.Io([this] { return MemoryAbove(kMemoryLimitMb); });
        if (high.value_or(false) && co_await core_.Io([this] { (void)display_.RestartService(); })) {
            log_.Info("wait for 10 seconds");
            co_await core_.Sleep(10s);
            if (!signals_.Loop1()) {
                log_.Info("set UI to standby");
                (void)co_await core_.Io([this] { (void)display_.Standby(); });
            }
        }
    }
    restartUnderWay_ = false;
}

bool Completion::MemoryAbove(std::int64_t limitMb) {
    auto used = usedMemoryBytes();
    if (!used) {
        log_.Errorf("Failed to get system memory usage: %v", used.error());
        return false;
    }
    const std::int64_t mb = static_cast<std::int64_t>(*used / 1'048'576);
    log_.Infof("System used memory: %d MB", mb);
    if (mb <= limitMb) return false;
    log_.Warnf("System memory usage too high: %d MB. Try to restart frontend system", mb);
    return true;
}

Result<std::uint64_t> Completion::usedMemoryBytes() {
    return hooks_.usedMemory ? hooks_.usedMemory() : MemInfoUsedBytes(hooks_.meminfoPath);
}

lane::Co<> Completion::ExitIfFree(std::int64_t rate) {
    if (rate > 0) co_return;
    if (!lane_.flag.TryClaimGateOut()) {
        log_.Error("gate out has taken by another process");
        co_return;
    }
    backend::GateOutRequest req;
    req.gateId = lane_.params.gate().GateID;
    lane_.flag.withVisit([&](lane::TransactionData& visit) {
        req.trxId = visit.TransactionId;
        req.plateNumber = visit.LicensePlate;
        req.date = visit.InDateLocal;
    });
    // Named: g++ 12 destroys a temporary struct in a co_await expression twice.
    ExitSteps claimed{.claimed = true};
    (void)co_await ReportExit(std::move(req), std::move(claimed));
}

lane::Co<ExitReport> Completion::ReportExit(backend::GateOutRequest req, ExitSteps steps) {
    ExitReport report;
    if (!steps.claimed && !lane_.flag.TryClaimGateOut()) {
        log_.Error("gate out has taken by another process");
        co_return report;
    }
    const std::uint64_t visit = lane_.flag.Visit();
    // A named awaiter, and the request read from this frame: g++ 12 destroys a temporary one's
    // captures twice.
    auto sending = core_.Io([this, &req] { return backend_.GateOut(req); });
    auto answer = co_await sending;
    if (answer) {
        report.answer = std::move(*answer);
    } else {
        log_.Error("exit not reported: the lane's I/O queue is full");
        report.answer.error = backend::BackendError::NoAnswer("lane I/O queue full", false);
    }
    // The lane was reset meanwhile (the vehicle left): the answer is not the next vehicle's.
    if (lane_.flag.Visit() != visit) {
        log_.Warn("exit report answer dropped: the lane was reset meanwhile");
        report.end = ExitEnd::Dropped;
        co_return report;
    }
    bool complete = report.answer.ok() || steps.paid;
    if (steps.answered) {
        complete = steps.answered(report.answer) && complete;
    } else if (complete) {
        lane_.flag.withVisit([&](lane::TransactionData& v) { v.TransactionId = report.answer.value; });
    }
    if (!complete) {
        lane_.flag.SetGateOutState(State::Ready);
        report.end = report.answer.ok() ? ExitEnd::Held : ExitEnd::Failed;
        co_return report;
    }
    TransactionSuccess();
    lane_.flag.SetGateOutState(State::Done);
    report.end = ExitEnd::Completed;
    co_return report;
}

}  // namespace virerud::control
