#pragma once
// The local API's lane behind its routes: decides what each remote command may do in the lane's
// present state, which refusal the operator gets, and which screens, prompts, barrier moves and
// back-end calls it starts. The routes' threads hand each lane command to the lane's loop and
// wait for its answer; the command's steps run there, its waits are the loop's.

#include "backend/ApiRecords.hpp"
#include "backend/GateParameters.hpp"
#include "common/Result.hpp"
#include "control/CardSession.hpp"
#include "control/CustomerMessages.hpp"
#include "control/LaneDisplay.hpp"
#include "control/LaneSignals.hpp"
#include "lane/Co.hpp"
#include "lane/Core.hpp"
#include "lane/Lane.hpp"
#include "lane/Transaction.hpp"
#include "lib/logger/LoggerSync.hpp"
#include "server/LocalApi.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace virerud::control {

struct LaneState;
struct PropertyEffects;

class RemoteCommands final : public server::LocalApi {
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
        std::function<void()> checkPlate;  // starts the plate check on the loop
        // The entry's and the exit's card flows, as for a card the lane's reader read.
        std::function<lane::Co<>(std::string cardType, std::string cardNumber)> cardEntry;
        std::function<lane::Co<>(std::string cardType, std::string cardNumber)> cardExit;
        // The exit's presentation of a rate the operator set (the free exit when nothing is owed).
        std::function<lane::Co<>(lane::TransactionData visit)> showOperatorRate;
        std::function<void(const std::string& file)> playPrompt;
        std::function<void(const PropertyEffects&)> applyPropertyEffects;
        std::function<void(int status)> exit;  // may wait: called off the loop
        // The parts built after the lane's handlers: software updates and the intercom.
        std::function<Result<std::string>(const std::string& versionFileUrl)> firmwareUpdate;
        std::function<Result<bool>()> isRollbackable;
        std::function<Result<server::RollbackVersions>()> rollback;
        std::function<Result<std::string>(const std::string& offerBase64)> acceptCall;
    };

    RemoteCommands(logger::LoggerSync& log, LaneState& lane, LaneSignals& signals, LaneDisplay& display,
                   CardSession& card, lane::Core& core, Hooks hooks);
    RemoteCommands(const RemoteCommands&) = delete;
    RemoteCommands& operator=(const RemoteCommands&) = delete;

    // The local API's routes; each returns the refusal the caller sees.
    Result<> SetGateState(const server::SetGateStateRequest& request) override;
    Result<> SetLpr(const server::SetLprRequest& request) override;
    // To the entry or the exit, by the gate's kind.
    Result<> SetNfc(const server::SetNfcRequest& request) override;
    Result<> SetNfcStatus(const server::NfcStatusRequest& request) override;
    Result<> SetParkingRate(const server::SetParkingRateRequest& request, server::ParkingRateAmounts amounts) override;
    Result<std::string> GetLog(const server::GetLogRequest& request) override;
    Result<> ResetTransaction(const server::ResetTransactionRequest& request) override;
    Result<> SetLockState(const server::LockStateRequest& request) override;
    Result<> RestartService() override;
    Result<server::GatePositionState> GetGateState() override;
    Result<std::string> FirmwareUpdate(const server::FirmwareUpdateRequest& request) override;
    Result<bool> IsRollbackable() override;
    Result<server::RollbackVersions> Rollback() override;
    Result<> CvLoopEvent(const server::CVLoopEventRequest& request) override;
    Result<> CvLoopState(const server::CVLoopStateRequest& request) override;
    // A property update from the back end (PropertyUpdateHandler.cpp): the number of fields changed.
    Result<std::int64_t> UpdateProperty(const server::UpdatePropertyRequest& request) override;
    Result<> VehicleLockCheck(const server::VehicleLockCheckRequest& request) override;
    Result<std::string> IntercomSignaling(const server::IntercomSignalingRequest& request) override;
    Result<server::VirerudVersions> GetVirerudVersion() override;

    // The set-rate command as the loop runs it: answered half a second after the operator's rate
    // is in force, or at once when the exit is free.
    lane::Co<Result<>> ParkingRateFlow(server::SetParkingRateRequest request, server::ParkingRateAmounts amounts);

private:
    // Where a card the card service read goes.
    enum class CardFor { Nobody, Entry, Exit };
    // The commands' steps on the loop.
    Result<> setGateState(const server::SetGateStateRequest& request);
    Result<> setLpr(const server::SetLprRequest& request);
    CardFor cardReport(const server::SetNfcRequest& request);
    lane::Co<> cardRead(server::SetNfcRequest request);
    Result<> resetTransaction();
    Result<> cvLoopEvent(const server::CVLoopEventRequest& request);
    void cvLoopState(const server::CVLoopStateRequest& request);
    void vehicleLockCheck(const server::VehicleLockCheckRequest& request);
    lane::Co<> freeExit();
    lane::Co<> restartLater();
    // Runs a step on the loop and waits for its answer.
    template <class F>
    auto onLoop(F step) -> decltype(step());
    // The message's alert, then its prompt.
    void showAlert(CustomerMessage message);
    void playPrompt(const std::string& file);
    backend::Gate gate() const;

    logger::LoggerSync& log;
    lane::Lane& flag;
    backend::GateParameters& params;
    LaneSignals& signals_;
    LaneDisplay& display_;
    CardSession& card_;
    lane::Core& core_;
    Hooks hooks_;
    std::mutex propertyUpdateMu_;  // one property update at a time, effects included
};

}  // namespace virerud::control
