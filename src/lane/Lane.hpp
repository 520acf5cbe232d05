#pragma once
// The lane's state, shared by every flow of the gate: the visit's progress, the barrier's
// position and lock, the last card-service report and the visit's records. The lane's loop owns
// it: every step (with()) runs on the loop's thread, one after another, so a flow reads or changes
// what belongs together in one step, and a claim tests and takes its step in the same one, so two
// flows starting together cannot both pass. There is no lock. A step asked for on another thread
// is carried to the loop and waited for; once the loop has stopped, steps run where they are, one
// at a time. Nothing is called out of a step: no back end, no display, no device, no callback.
//
// The lane's features are settings, not the visit's state: any thread reads them.

#include "lane/Core.hpp"
#include "lane/Progress.hpp"
#include "lane/Transaction.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace virerud::lane {

// How the visit is paid, as far as the lane's records tell.
enum class PaidBy {
    Gate,  // the visit at the gate holds the data: a code, QRIS, cash, the operator, or free
    Card,  // the card charge's record holds it: the deduct flow wrote the card into it
};

// The one visit with its three records. The receipt outlives the lane's reset of the gate's
// record: it may be printed after the barrier opened.
struct VisitRecord {
    TransactionData gate;     // the visit at the gate; cleared by the lane's reset
    TransactionData charge;   // the exit a card charge was started for, then its card data
    TransactionData receipt;  // a card-paid exit, kept for its receipt until printed or loop 2 is left

    PaidBy Route() const { return charge.CardType.empty() ? PaidBy::Gate : PaidBy::Card; }
    PaidBy ReceiptRoute() const { return receipt.CardType.empty() ? PaidBy::Gate : PaidBy::Card; }
    // The record the receipt is printed from.
    const TransactionData& ForReceipt() const { return ReceiptRoute() == PaidBy::Card ? receipt : gate; }
};

// A succeeded visit: the record its success screen shows, and how it was paid.
struct PaidVisit {
    TransactionData data;
    PaidBy route = PaidBy::Gate;
};

struct LaneData {
    Progress progress;             // cleared by Reset
    std::uint64_t visitCount = 0;  // resets so far
    GatePosition gatePosition = GatePosition::Opening;
    GateLockSetting gateLock;
    std::int64_t nfcLastUpdate = 0;  // ms since 1970-01-01 UTC of the last positive card-service report
    VisitRecord visit;
    // A card charge of this visit whose outcome is not known yet: the visit cannot end.
    bool chargeOpen = false;
};

class Lane {
public:
    Lane() = default;
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    // From now on the core's loop owns the state; null gives it back (its owner is going).
    // Unowned (before, after, a test's lane) a step runs on its caller's thread, one at a time.
    void BindToLoop(Core* core) { owner_.store(core, std::memory_order_release); }

    // Runs f as one step on the state and returns its result (a copy: nothing of the state
    // leaves the step by reference). f must not call back into the lane.
    template <class F>
    auto with(F&& f) {
        return step([&] { return std::forward<F>(f)(data_); });
    }
    template <class F>
    auto with(F&& f) const {
        return step([&] { return std::forward<F>(f)(static_cast<const LaneData&>(data_)); });
    }

    // with() on the visit at the gate alone.
    template <class F>
    auto withVisit(F&& f) {
        return with([&](LaneData& d) { return std::forward<F>(f)(d.visit.gate); });
    }
    template <class F>
    auto withVisit(F&& f) const {
        return with([&](const LaneData& d) { return std::forward<F>(f)(d.visit.gate); });
    }

    // The named steps the flows use; each is one with().

    bool GetParkingRateChecked() const { return get(&Progress::rateChecked); }
    void SetParkingRateChecked(bool v) { set(&Progress::rateChecked, v); }
    bool GetTransactionStatus() const { return get(&Progress::transactionSuccess); }
    void SetTransactionStatus(bool v) { set(&Progress::transactionSuccess, v); }
    bool GetPrintedStatus() const { return get(&Progress::printed); }
    void SetPrintedStatus(bool v) { set(&Progress::printed, v); }
    bool GetLPRCheckedStatus() const { return get(&Progress::lprChecked); }
    void SetLPRCheckedStatus(bool v) { set(&Progress::lprChecked, v); }
    int GetCheckParkingRateErrorCode() const { return get(&Progress::checkParkingRateErrorCode); }
    void SetCheckParkingRateErrorCode(int v) { set(&Progress::checkParkingRateErrorCode, v); }
    std::string GetAskHelpType() const { return get(&Progress::askHelpType); }
    void SetAskHelpType(std::string v) { set(&Progress::askHelpType, std::move(v)); }

    State GetCheckLprState() const { return get(&Progress::checkLprState); }
    void SetCheckLprState(State v) { set(&Progress::checkLprState, v); }
    // The same, only while the lane is still at that visit (see Visit()), or for the visit now
    // at the lane when none is given.
    void SetCheckLprStateOfVisit(std::optional<std::uint64_t> visit, State v);
    // The plate check may run again for the vehicle: its claim and the checked mark given back in
    // one step, only while the lane is still at that visit (or for the visit now at the lane).
    void GiveBackPlateCheck(std::optional<std::uint64_t> visit);
    // A refused or failed rate query: the visit's rate is unknown again and may be asked for;
    // only while the lane is still at that visit, when one is given.
    void GiveBackRateQuery(std::optional<std::uint64_t> visit = std::nullopt);
    State GetCheckParkingRateState() const { return get(&Progress::checkParkingRateState); }
    void SetCheckParkingRateState(State v) { set(&Progress::checkParkingRateState, v); }
    State GetGateInState() const { return get(&Progress::gateInState); }
    void SetGateInState(State v) { set(&Progress::gateInState, v); }
    State GetGateOutState() const { return get(&Progress::gateOutState); }
    void SetGateOutState(State v) { set(&Progress::gateOutState, v); }
    State GetLoop1FallState() const { return get(&Progress::loop1FallState); }
    void SetLoop1FallState(State v) { set(&Progress::loop1FallState, v); }
    State GetLoop1RiseState() const { return get(&Progress::loop1RiseState); }
    void SetLoop1RiseState(State v) { set(&Progress::loop1RiseState, v); }
    State GetLoop2FallState() const { return get(&Progress::loop2FallState); }
    void SetLoop2FallState(State v) { set(&Progress::loop2FallState, v); }
    State GetLoop2RiseState() const { return get(&Progress::loop2RiseState); }
    void SetLoop2RiseState(State v) { set(&Progress::loop2RiseState, v); }

    std::int64_t GetNFCLastUpdate() const { return with([](const LaneData& d) { return d.nfcLastUpdate; }); }
    void SetNFCLastUpdate(std::int64_t v) { with([v](LaneData& d) { d.nfcLastUpdate = v; }); }
    GatePosition GetGatePosition() const { return with([](const LaneData& d) { return d.gatePosition; }); }
    void SetGatePosition(GatePosition v) { with([v](LaneData& d) { d.gatePosition = v; }); }
    // The lock state as the gate parameters gave it: its text and what it means.
    GateLockSetting GetGateLock() const { return with([](const LaneData& d) { return d.gateLock; }); }
    std::string GetGateLockState() const { return GetGateLock().text; }
    void SetGateLockState(std::string text);
    // Sets the lock state; a lock also marks the barrier opening, in the same step, for the
    // caller to open it. Returns what the text means.
    GateLock ApplyGateLock(std::string text);

    bool GetNFCScannerState() const { return get(&HardwareState::NFCScannerState); }
    void SetNFCScannerState(bool v) { set(&HardwareState::NFCScannerState, v); }
    bool GetQRScannerState() const { return get(&HardwareState::QRScannerState); }
    void SetQRScannerState(bool v) { set(&HardwareState::QRScannerState, v); }
    bool GetEmoneyScannerState() const { return get(&HardwareState::EmoneyScannerState); }
    void SetEmoneyScannerState(bool v) { set(&HardwareState::EmoneyScannerState, v); }
    bool GetPrinterState() const { return get(&HardwareState::PrinterState); }
    void SetPrinterState(bool v) { set(&HardwareState::PrinterState, v); }
    bool GetEmergencyButtonState() const { return get(&HardwareState::EmergencyButtonState); }
    void SetEmergencyButtonState(bool v) { set(&HardwareState::EmergencyButtonState, v); }
    bool GetTicketButtonState() const { return get(&HardwareState::TicketButtonState); }
    void SetTicketButtonState(bool v) { set(&HardwareState::TicketButtonState, v); }
    bool GetIntercomState() const { return get(&HardwareState::IntercomState); }
    void SetIntercomState(bool v) { set(&HardwareState::IntercomState, v); }
    bool GetMonitorState() const { return get(&HardwareState::MonitorState); }
    void SetMonitorState(bool v) { set(&HardwareState::MonitorState, v); }
    bool GetSpeakerState() const { return get(&HardwareState::SpeakerState); }
    void SetSpeakerState(bool v) { set(&HardwareState::SpeakerState, v); }
    HardwareState Features() const {
        std::lock_guard lock(featuresMu_);
        return features_;
    }

    // Every feature on except the intercom; the feature package then switches what it lists.
    void InitHardwareState() {
        std::lock_guard lock(featuresMu_);
        features_ = DefaultHardwareState();
    }

    // Clears the visit's progress for the next vehicle. The lock state, the barrier position, the
    // last card-service report and the visit's records stay.
    void Reset();
    // Counts the resets: a step that waited on the back end compares it with the count at its
    // claim, so that an answer for a visit reset meanwhile is not applied to the next one.
    std::uint64_t Visit() const { return with([](const LaneData& d) { return d.visitCount; }); }
    // The lane's reset at the end of a visit: the record at the gate, the charge's record and
    // the progress in one step, so that no flow sees the one cleared and the other not. The
    // next visit never charges the amount this one's card session was given.
    void EndVisit();
    // The same, refused while the visit's registration at the back end is under way: a reset
    // under a running report would clear the visit the report completes.
    enum class EndRefused { None, GateInRunning, GateOutRunning, ChargeOpen };
    EndRefused EndVisitUnlessReporting();
    // The lane's reset, refused while a card charge's outcome is unknown.
    bool EndVisitUnlessCharging();

    // A card charge about to go out for that visit: false when the lane has moved on or the
    // visit has succeeded. Until CloseCharge the visit cannot end.
    bool OpenCharge(std::uint64_t visit);
    void CloseCharge() { with([](LaneData& d) { d.chargeOpen = false; }); }
    bool ChargeOpen() const { return with([](const LaneData& d) { return d.chargeOpen; }); }

    bool TryClaimLoop1Fall() { return claim(&Progress::loop1FallState, ClaimUnlessProcessing); }
    bool TryClaimLoop1Rise() { return claim(&Progress::loop1RiseState, ClaimUnlessProcessing); }
    bool TryClaimLoop2Fall() { return claim(&Progress::loop2FallState, ClaimUnlessProcessing); }
    bool TryClaimLoop2Rise() { return claim(&Progress::loop2RiseState, ClaimUnlessProcessing); }
    bool TryClaimCheckLpr() { return claim(&Progress::checkLprState, ClaimIfReady); }
    bool TryClaimCheckParkingRate() { return claim(&Progress::checkParkingRateState, ClaimIfReady); }
    bool TryClaimGateIn() { return claim(&Progress::gateInState, ClaimIfReady); }
    bool TryClaimGateOut() { return claim(&Progress::gateOutState, ClaimIfReady); }

    // The receipt or ticket of the visit: true for the one caller that may print it; printed is
    // then set, so a second press in the meantime is refused.
    bool TryClaimPrint();
    // The rate query of a card read at the exit, tested and claimed in one step.
    RateClaim TryClaimRateQuery();

    // The visit has succeeded: what it was paid by (a card only at an exit) and its data. A
    // card-paid exit's charge is kept for its receipt.
    PaidVisit VisitSucceeded(bool exitGate);

    // The visit at the gate.
    TransactionData VisitSnapshot() const { return with([](const LaneData& d) { return d.visit.gate; }); }
    bool GetIsLprDetected() const { return with([](const LaneData& d) { return d.visit.gate.LprDetected; }); }
    // The exit a card charge was started for, and the card-paid exit kept for its receipt.
    TransactionData ChargeSnapshot() const { return with([](const LaneData& d) { return d.visit.charge; }); }
    void ResetCharge() { with([](LaneData& d) { ResetRecord(d.visit.charge); }); }
    void ResetReceipt() { with([](LaneData& d) { ResetRecord(d.visit.receipt); }); }

private:
    // Runs the step where the state is owned: here when this thread owns it, else on the loop,
    // waiting for its result.
    template <class G, class R = std::invoke_result_t<G&>>
    R step(G&& g) const {
        Core* const core = owner_.load(std::memory_order_acquire);
        if (core && core->InLoop()) {
            Step s(*this);
            return g();
        }
        while (core) {
            auto onLoop = [&]() -> std::conditional_t<std::is_void_v<R>, bool, R> {
                Step s(*this);
                if constexpr (std::is_void_v<R>) {
                    g();
                    return true;
                } else {
                    return g();
                }
            };
            if (auto ran = core->Call(onLoop)) {
                if constexpr (std::is_void_v<R>) return;
                else return std::move(*ran);
            }
            if (core->loop().Stopped()) break;  // the threads still ending run theirs here
            WaitForRoom();                          // the loop's queue is full: asked for again
        }
        RefuseNested();  // before the lock, which a step inside a step would wait for
        std::lock_guard lock(unowned_);
        Step s(*this);
        return g();
    }
    static void WaitForRoom();
    void RefuseNested() const;

    // One step. A step started from inside another on the same thread is a fault in the caller
    // (it would see the state half changed), and ends the process with its name.
    class Step {
    public:
        explicit Step(const Lane& lane);
        ~Step();
        Step(const Step&) = delete;
        Step& operator=(const Step&) = delete;

    private:
        const Lane& lane_;
    };

    template <class T>
    T get(T Progress::*field) const {
        return with([field](const LaneData& d) { return d.progress.*field; });
    }
    template <class T>
    void set(T Progress::*field, T v) {
        with([&](LaneData& d) { d.progress.*field = std::move(v); });
    }
    bool get(bool HardwareState::*field) const {
        std::lock_guard lock(featuresMu_);
        return features_.*field;
    }
    void set(bool HardwareState::*field, bool v) {
        std::lock_guard lock(featuresMu_);
        features_.*field = v;
    }
    bool claim(State Progress::*step, bool (*rule)(State&)) {
        return with([&](LaneData& d) { return rule(d.progress.*step); });
    }

    std::atomic<Core*> owner_{nullptr};
    mutable std::mutex unowned_;  // orders the steps run off a loop: unowned, or the loop stopped
    mutable std::atomic<std::thread::id> holder_{};
    LaneData data_;
    mutable std::mutex featuresMu_;
    HardwareState features_;  // guarded by featuresMu_
};

}  // namespace virerud::lane
