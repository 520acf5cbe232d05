#pragma once
// Decides what each remote command of the local API may do in the lane's present state, which
// refusal the operator gets, and which screens, prompts, barrier moves and back-end calls it starts.

#include "backend/ApiRecords.hpp"
#include "backend/GateParameters.hpp"
#include "common/Result.hpp"
#include "common/TaskGroup.hpp"
#include "common/TimerService.hpp"
#include "control/LaneDisplay.hpp"
#include "control/LaneSignals.hpp"
#include "control/Qris.hpp"
#include "lane/Lane.hpp"
#include "lib/logger/LoggerSync.hpp"
#include "server/ApiServer.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace virerud::control {

struct LaneState;
struct PaymentScreen;
struct PropertyEffects;

class RemoteCommands {
public:
    struct Hooks {
        std::function<void()> openBarrier;
        std::function<void()> closeBarrier;
        // The loop edges a camera reports, taken as the sensors' own.
        std::function<void()> loop1Fall, loop1Rise, loop2Fall, loop2Rise;
        std::function<void(int loop, bool state)> setLoopCvState;
        std::function<void()> resetLane;
        std::function<lane::Lane::EndRefused()> resetLaneUnlessReporting;
        std::function<void()> startVisit;
        std::function<void()> checkPlate;
        std::function<void(const std::string& cardType, const std::string& cardNumber)> cardEntry;
        std::function<void(const std::string& cardType, const std::string& cardNumber)> cardExit;
        std::function<backend::WithError<std::string>(const backend::GateOutRequest&)> reportExit;
        std::function<void()> transactionSuccess;
        std::function<void()> cardReadReady;    // the card session reads a card afresh
        std::function<void()> cardDeductReady;  // the card session charges the operator's rate
        std::function<void(const std::string& file)> playPrompt;
        std::function<void(const PropertyEffects&)> applyPropertyEffects;
        std::function<void(int status)> exit;
        // Waits on the command's own thread, holding nothing.
        std::function<void(std::chrono::milliseconds)> pause;
    };

    RemoteCommands(logger::LoggerSync& log, LaneState& lane, LaneSignals& signals, LaneDisplay& display, Qris& qris,
                   TimerService& timers, TaskGroup& tasks, Hooks hooks);
    RemoteCommands(const RemoteCommands&) = delete;
    RemoteCommands& operator=(const RemoteCommands&) = delete;

    // Each returns the refusal the caller sees.
    Result<> SetLpr(const std::string& trxId, const std::string& plate, const std::string& lprData, bool lprDetected,
                    bool isMember, bool isMembership);
    Result<> SetGateState(const std::string& gateId, const std::string& state, const std::string& reason,
                          const std::string& plate, const std::string& inDate, const std::string& outDate,
                          const std::string& memberName, const std::string& lpImg, const std::string& vhImg,
                          const std::string& fcImg);
    Result<> SetGateLockState(const std::string& state);
    Result<> NfcIn(std::int64_t status, const std::string& raw, const std::string& cardType,
                   const std::string& cardNumber);
    Result<> NfcOut(std::int64_t status, const std::string& raw, const std::string& cardType,
                    const std::string& cardNumber);
    Result<> UpdateNfcStatus(std::int64_t status);
    Result<> SetParkingRate(std::int64_t parkingRate, std::int64_t fineRate, const std::string& qrisValue,
                            const std::string& inDate, const std::string& outDate, const std::string& plateNumber,
                            const std::string& lprData, const std::string& lpImg, const std::string& vhImg,
                            const std::string& fcImg, const std::string& transactionId, bool generateQris);
    Result<> ResetTransaction(const std::string& gateId);
    Result<std::string> GetLog(const std::string& dateSince, const std::string& hourSince, const std::string& dateUntil,
                               const std::string& hourUntil, const std::string& tag);
    Result<> RestartService();
    Result<server::GatePositionState> GetGateState();
    Result<> CvLoopEvent(const std::string& loopStatus, const std::string& loopType);
    Result<> CvLoopState(bool loop1State, bool loop2State);
    Result<> VehicleLockCheck(bool isLock);
    Result<server::VirerudVersions> GetVirerudVersion();
    // A property update from the back end (PropertyUpdateHandler.cpp): the number of fields changed.
    Result<std::int64_t> UpdateProperty(std::int64_t locationId, const server::GatePropertyUpdate& update);

private:
    Result<> nfcReport(std::int64_t status, const std::string& raw, const std::string& cardType,
                       const std::string& cardNumber, bool entry);
    // The operator's rate at the exit on the payment screen, then card and QRIS payment ready.
    void showOperatorRate(const PaymentScreen& screen, const std::string& transactionId);
    void completeFreeExit();
    void showAlert(const std::string& message, const std::string& code, const std::string& icon);
    void playPrompt(const std::string& file);
    backend::Gate gate() const;

    logger::LoggerSync& log;
    lane::Lane& flag;
    backend::GateParameters& params;
    LaneSignals& signals_;
    LaneDisplay& display_;
    Qris& qris_;
    TimerService& timers_;
    TaskGroup& tasks_;
    Hooks hooks_;
    std::mutex propertyUpdateMu_;  // one property update at a time, effects included
    // A free exit opens the gate and reports the exit: never refused the way the shared, bounded
    // task queue refuses work. Last, so it is joined before the members its tasks use go.
    TaskGroup exits_{TaskLimits{.workers = 2, .name = "lane-exit"}};
};

}  // namespace virerud::control
