// The operator's remote control: what each local-API command may do in the lane's present state,
// and the screens, prompts, barrier moves and back-end calls it starts. A command's lane steps
// run on the lane's loop, where the sensors' and the card session's events run too; the route's
// thread waits for the answer.

#include "control/RemoteCommands.hpp"

#include "audio/Prompts.hpp"
#include "config/Config.hpp"
#include "control/CustomerMessages.hpp"
#include "control/Utilities.hpp"
#include "control/LaneState.hpp"
#include "control/VersionFile.hpp"
#include "lib/logger/GoFormat.hpp"
#include "monitoring/Journal.hpp"
#include "payment/Amount.hpp"
#include "server/ApiServer.hpp"

#include <array>
#include <chrono>
#include <string_view>
#include <utility>

namespace virerud::control {

using namespace std::chrono_literals;
using lane::State;
using logger::Sprintf;

namespace {

constexpr const char* kConfigFile = "config.yaml";
// The answer to a command that would end a visit whose card charge's outcome is not known yet.
constexpr std::string_view kChargeInProgress = "card payment in progress";
// The answer to a command the lane's loop did not take (its queue full) or let go (it stopped).
constexpr std::string_view kLaneStopping = "the lane did not take the command";

// Card types the board's card service reports, compared as whole texts; the last two only at
// sites of the ORLO kind.
bool CardTypeAccepted(std::string_view type, bool isOrlo) {
    // The comparison is exact: "BCA Flazz" is accepted, "BCA flazz" or a text with a trailing
    // blank is not.
    constexpr std::array<std::string_view, 4> kAlways = {"BCA Flazz", "BRI Brizzi", "BNI Tapcash", "Mandiri E-Money"};
    for (const auto accepted : kAlways)
        if (type == accepted) return true;
    // With isOrlo false, "Member Card" ends here as refused although the card itself was read.
    return isOrlo && (type == "KTM Card" || type == "Member Card");
}

// A string_view does not convert to std::string implicitly, so the copy is made here by name.
std::string Prompt(std::string_view file) { return std::string(file); }

}  // namespace

RemoteCommands::RemoteCommands(logger::LoggerSync& laneLog, LaneState& lane, LaneSignals& signals, LaneDisplay& display,
                               CardSession& card, lane::Core& core, Hooks hooks)
    : log(laneLog),
      flag(lane.flag),
      params(lane.params),
      signals_(signals),
      display_(display),
      card_(card),
      core_(core),
      hooks_(std::move(hooks)) {}

backend::Gate RemoteCommands::gate() const { return params.gate(); }

void RemoteCommands::showAlert(CustomerMessage message) {
    (void)display_.Alert(AlertOf(message));
    if (std::string prompt = PromptOf(message); !prompt.empty()) playPrompt(prompt);
}

void RemoteCommands::playPrompt(const std::string& file) { hooks_.playPrompt(file); }

template <class F>
auto RemoteCommands::onLoop(F step) -> decltype(step()) {
    auto answer = core_.Call(std::move(step));
    if (!answer) return Fail(std::string(kLaneStopping));
    return std::move(*answer);
}

Result<> RemoteCommands::SetLpr(const server::SetLprRequest& r) {
    return onLoop([&] { return setLpr(r); });
}

Result<> RemoteCommands::SetGateState(const server::SetGateStateRequest& r) {
    return onLoop([&] { return setGateState(r); });
}

// The request's lpr_detected is not used: the operator's plate is always taken as read.
Result<> RemoteCommands::setLpr(const server::SetLprRequest& r) {
    log.Info("LPR set from mobile");
    if (!signals_.Loop1()) {
        log.Error("security try to set LPR, but there is no vehicle detected");
        return Fail("there is no vehicle detected");
    }
    // Tested and set in one step: a rate query that starts meanwhile asks with the plate it read.
    const bool set = flag.with([&](lane::LaneData& d) {
        if (d.progress.rateChecked) return false;
        lane::TransactionData& visit = d.visit.gate;
        visit.LprDetected = true;
        visit.TransactionId = r.TransactionID;
        visit.LprData = r.LprData;
        visit.IsMember = r.Member();
        visit.IsMembership = r.Membership();
        visit.LicensePlate = r.PlateNumber;
        return true;
    });
    if (!set) {
        log.Error("security try to set LPR, but parking rate has been checked");
        return Fail("parking rate has been checked. Please reset gate to retry the transaction");
    }
    const backend::Gate g = gate();
    if (g.Kind() == backend::LaneKind::Entry) {
        showAlert(CustomerMessage::SetPlateTapCardOrTicketButton);
    } else if (g.Kind() == backend::LaneKind::Exit) {
        if (!g.STIDisable) card_.Read();
        showAlert(CustomerMessage::SetPlateTapCardOrScanTicket);
    }
    return {};
}

Result<> RemoteCommands::setGateState(const server::SetGateStateRequest& r) {
    const std::string& state = r.State;
    const std::string& plate = r.PlateNumber;
    const std::string& memberName = r.MemberName;
    // No gate id from the local API.
    log.Infof("API set gate %s state %s\n", "", state);
    if (state != "open" && state != "close") return Fail("invalid state");

    // A refused command changes nothing of the visit: its checks come first.
    if (state == "close" && signals_.Loop2()) {
        log.Error("can not close gate when loop 2 detected");
        return Fail("can not close gate. a vehicle detected in front of gate");
    }
    std::string priceText, totalText, duration;
    // Tested and marked in one step: a card charge whose outcome is unknown keeps its visit.
    const bool taken = flag.with([&](lane::LaneData& d) {
        if (d.chargeOpen) return false;
        lane::TransactionData& visit = d.visit.gate;
        priceText = formatRupiah(visit.Price);
        visit.InDate = r.InDate;
        visit.OutDate = r.OutDate;
        if (!plate.empty()) visit.LicensePlate = plate;
        if (!r.Reason.empty()) visit.PaymentMethod = r.Reason;
        if (!memberName.empty()) visit.MemberName = memberName;
        totalText = formatRupiah(visit.Price + visit.Fine);
        d.progress.transactionSuccess = true;
        return true;
    });
    if (!taken) {
        log.Errorf("gate %s refused: a card charge is in progress", state);
        return Fail(std::string(kChargeInProgress));
    }
    duration = getDuration(r.InDate, r.OutDate, log);
    log.Infof("gate %s from server/monitoring with reason: %s", state, r.Reason);

    if (state == "open") {
        hooks_.openBarrier();
        if (gate().Kind() != backend::LaneKind::Exit) {
            (void)display_.GateIn({.message = "Selamat Datang",
                                   .memberName = memberName,
                                   .licensePlate = plate,
                                   .timeIn = r.InDate,
                                   .image1 = r.Image.LicensePlate,
                                   .image2 = r.Image.Vehicle,
                                   .image3 = r.Image.Face});
            playPrompt(Prompt(audio::prompts::SelamatDatang));
        } else {
            // "Selamat jalan" with a lower-case j on this screen: the peers' own text.
            (void)display_.GateOut({.message = "Selamat jalan",
                                    .memberName = memberName,
                                    .cardBalance = "",
                                    .licensePlate = plate,
                                    .timeIn = r.InDate,
                                    .timeOut = r.OutDate,
                                    .price = priceText,
                                    .totalPrice = totalText,
                                    .duration = duration,
                                    .image1 = r.Image.LicensePlate,
                                    .image2 = r.Image.Vehicle,
                                    .image3 = r.Image.Face});
            playPrompt(Prompt(audio::prompts::SelamatJalan));
            flag.ResetCharge();
        }
        return {};
    }
    hooks_.closeBarrier();
    hooks_.resetLane();
    (void)display_.Standby();
    return {};
}

Result<> RemoteCommands::SetLockState(const server::LockStateRequest& r) {
    const std::string& state = r.State;
    if (lane::GateLockFromText(state) == lane::GateLock::Invalid) return Fail(Sprintf("%s is invalid command", state));
    if (!core_.Call([&] { flag.SetGateLockState(state); })) return Fail(std::string(kLaneStopping));
    params.Write([&](backend::Gate& g, backend::Pinout&) { g.GateLockState = state; });
    // The lock state is no key of the file; the rewrite keeps the file as the operators left it.
    return config::RewriteConfig(kConfigFile);
}

RemoteCommands::CardFor RemoteCommands::cardReport(const server::SetNfcRequest& r) {
    const std::string& cardType = r.CardType;
    const std::string& cardNumber = r.CardNumber;
    if (r.Status == 0) {
        showAlert(CustomerMessage::TapCardAgain);
        return CardFor::Nobody;
    }
    log.Info("Got NFC: " + r.Raw + " | " + cardType + " | " + cardNumber);
    if (!CardTypeAccepted(cardType, gate().IsOrlo)) {
        showAlert(CustomerMessage::CardNotSupported);
        return CardFor::Nobody;
    }
    log.Info("card type: " + cardType);
    if (!signals_.Loop1()) {
        log.Info("detected card number, but no vehicle detected");
        return CardFor::Nobody;
    }
    if (!flag.GetIsLprDetected()) {
        log.Info("detected card number, but LPR not detected");
        return CardFor::Nobody;
    }
    if (flag.GetTransactionStatus()) {
        log.Info("detected card number, but transaction already created");
        return CardFor::Nobody;
    }
    return gate().Kind() == backend::LaneKind::Exit ? CardFor::Exit : CardFor::Entry;
}

// The card goes on as a card the lane's reader read: the entry's or the exit's card flow, answered
// once it has run.
Result<> RemoteCommands::SetNfc(const server::SetNfcRequest& r) {
    if (!core_.Run(cardRead(r))) return Fail(std::string(kLaneStopping));
    return {};
}

lane::Co<> RemoteCommands::cardRead(server::SetNfcRequest r) {
    const CardFor card = cardReport(r);
    if (card == CardFor::Nobody) co_return;
    auto taken = card == CardFor::Entry ? hooks_.cardEntry(r.CardType, r.CardNumber)
                                        : hooks_.cardExit(r.CardType, r.CardNumber);
    co_await std::move(taken);
}

Result<> RemoteCommands::SetNfcStatus(const server::NfcStatusRequest& r) {
    if (r.Status <= 0) return Fail("status should be 1");
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    if (!core_.Call([&] { flag.SetNFCLastUpdate(ms); })) return Fail(std::string(kLaneStopping));
    return {};
}

Result<> RemoteCommands::SetParkingRate(const server::SetParkingRateRequest& r, server::ParkingRateAmounts amounts) {
    auto answer = core_.Run(ParkingRateFlow(r, amounts));
    if (!answer) return Fail(std::string(kLaneStopping));
    return std::move(*answer);
}

lane::Co<Result<>> RemoteCommands::ParkingRateFlow(server::SetParkingRateRequest r, server::ParkingRateAmounts amounts) {
    const std::int64_t parkingRate = amounts.Rate;
    const std::int64_t fineRate = amounts.Fine;
    const std::string& qrisValue = r.QrisValue;
    if (gate().Kind() != backend::LaneKind::Exit) {
        log.Error("security try to set parking rate in gate in");
        co_return Fail("can not set parking rate in virerud in");
    }
    if (!signals_.Loop1()) {
        log.Error("security try to set parking rate, but there is no vehicle detected");
        co_return Fail("there is no vehicle detected");
    }
    const auto chargeable = payment::ChargeAmount(parkingRate, fineRate);
    const std::int64_t amount = chargeable ? *chargeable : 0;
    lane::TransactionData stored;
    // The lane's progress is tested and the rate stored in one step: an exit report that starts
    // meanwhile must not find its visit's rate changed under it.
    enum class RateSet { Stored, Completed, ExitReporting, InvalidAmount, NoPlate };
    const RateSet set = flag.with([&](lane::LaneData& d) {
        // A rate after the exit would charge a driver who has already paid or left; one while
        // the exit report is in flight would report the exit twice.
        if (d.progress.transactionSuccess || d.progress.gateOutState == State::Done) return RateSet::Completed;
        if (d.progress.gateOutState == State::Processing) return RateSet::ExitReporting;
        if (!chargeable) return RateSet::InvalidAmount;
        lane::TransactionData& visit = d.visit.gate;
        if (amount > 0 && !visit.LprDetected) return RateSet::NoPlate;
        d.progress.checkParkingRateErrorCode = 0;
        visit.TransactionId = r.TransactionID;
        visit.Price = lane::Rupiah(parkingRate);
        visit.Fine = lane::Rupiah(fineRate);
        // The operator's code, or none: the exit's payment screen then has one generated.
        if (!r.GenerateQris && !qrisValue.empty()) visit.QRIS = qrisValue;
        else if (amount > 0) visit.QRIS.clear();
        visit.InDate = r.InDate;
        visit.OutDate = r.OutDate;
        visit.LicensePlate = r.PlateNumber;
        visit.LprData = r.LprData;
        visit.LicensePlateImage = r.Image.LicensePlate;
        visit.VehicleImage = r.Image.Vehicle;
        visit.FaceImage = r.Image.Face;
        stored = visit;
        return RateSet::Stored;
    });
    switch (set) {
    case RateSet::Stored: break;
    case RateSet::Completed:
        log.Error("security try to set parking rate, but transaction already completed");
        co_return Fail("transaction already completed");
    case RateSet::ExitReporting:
        log.Error("gate out has taken by another process");
        co_return Fail("gate out has taken by another process");
    case RateSet::InvalidAmount:
        log.Errorf("security try to set parking rate %d with fine %d: %s", parkingRate, fineRate,
                   payment::AmountErrorText(chargeable.error()));
        co_return Fail("invalid parking rate or fine");
    case RateSet::NoPlate:
        log.Error("security try to set parking rate, but there is no LPR data");
        co_return Fail("there is no LPR data, please set LPR first");
    }
    if (amount != 0) {
        // The operator's rate answers the open request to pay cash, if there is one.
        const std::string askedHelp = flag.with([](lane::LaneData& d) {
            d.progress.rateChecked = true;
            return std::exchange(d.progress.askHelpType, std::string{});
        });
        // Settled before the operator hears back, so a command right after the answer (a new
        // plate, a card) finds the rate in force: the exit's own payment screen, QRIS status
        // poll and card charge.
        auto shown = hooks_.showOperatorRate(std::move(stored));
        co_await std::move(shown);
        if (askedHelp != "payment_cash") playPrompt(Prompt(audio::prompts::GunakanQris));
        // The operator's application takes the answer as its cue that the rate is on screen.
        co_await core_.Sleep(500ms);
        co_return Result<>{};
    }
    core_.Spawn(freeExit());
    co_return Result<>{};
}

lane::Co<> RemoteCommands::freeExit() {
    const lane::TransactionData d = flag.with([](lane::LaneData& state) {
        state.progress.rateChecked = true;
        return state.visit.gate;
    });
    auto showing = hooks_.showOperatorRate(d);
    co_await std::move(showing);
}

// The request's gate id is not used: one lane, one transaction.
Result<> RemoteCommands::ResetTransaction(const server::ResetTransactionRequest& /*request*/) {
    return onLoop([this] { return resetTransaction(); });
}

Result<> RemoteCommands::resetTransaction() {
    switch (hooks_.resetLaneUnlessReporting()) {
    case lane::Lane::EndRefused::GateInRunning: return Fail("GateIn transaction in progress");
    case lane::Lane::EndRefused::GateOutRunning: return Fail("GateOut transaction in progress");
    case lane::Lane::EndRefused::ChargeOpen:
        log.Error("reset_transaction refused: a card charge is in progress");
        return Fail(std::string(kChargeInProgress));
    case lane::Lane::EndRefused::None: break;
    }
    if (signals_.Loop1()) {
        hooks_.startVisit();
        hooks_.checkPlate();
    }
    return {};
}

Result<std::string> RemoteCommands::GetLog(const server::GetLogRequest& r) {
    const std::string since = r.DateSince + " " + r.HourSince;
    const std::string until = r.DateUntil + " " + r.HourUntil;
    const std::string wanted = r.Tag.empty() || r.Tag == " " ? "all" : r.Tag;
    return monitoring::GrepJournalCtl(log, "virerud.service", since, until, wanted);
}

Result<> RemoteCommands::RestartService() {
    log.Error("Restart service");
    // The caller gets its answer before the process ends.
    if (!core_.Spawn(restartLater())) return Fail(std::string(kLaneStopping));
    return {};
}

lane::Co<> RemoteCommands::restartLater() {
    co_await core_.Sleep(1s);
    // The end waits for a card charge under way: never on the loop, which that charge needs.
    if (!co_await core_.Io([this] { hooks_.exit(0); })) {
        log.Error("lane I/O queue full, restart ends the process from the lane's loop");
        hooks_.exit(0);
    }
}

Result<server::GatePositionState> RemoteCommands::GetGateState() {
    return onLoop([this]() -> Result<server::GatePositionState> {
        return flag.with([](const lane::LaneData& d) {
            return server::GatePositionState{std::string(lane::GatePositionText(d.gatePosition)), d.gateLock.text};
        });
    });
}

Result<std::string> RemoteCommands::FirmwareUpdate(const server::FirmwareUpdateRequest& r) {
    return hooks_.firmwareUpdate(r.OtaUrl);
}

Result<bool> RemoteCommands::IsRollbackable() { return hooks_.isRollbackable(); }

Result<server::RollbackVersions> RemoteCommands::Rollback() { return hooks_.rollback(); }

Result<> RemoteCommands::CvLoopEvent(const server::CVLoopEventRequest& r) {
    return onLoop([&] { return cvLoopEvent(r); });
}

Result<> RemoteCommands::CvLoopState(const server::CVLoopStateRequest& r) {
    if (!core_.Call([&] { cvLoopState(r); })) return Fail(std::string(kLaneStopping));
    return {};
}

Result<> RemoteCommands::VehicleLockCheck(const server::VehicleLockCheckRequest& r) {
    if (!core_.Call([&] { vehicleLockCheck(r); })) return Fail(std::string(kLaneStopping));
    return {};
}

// A camera's loop edges are taken as the sensors' own.
Result<> RemoteCommands::cvLoopEvent(const server::CVLoopEventRequest& r) {
    const std::string& loopType = r.LoopType;
    const std::string& loopStatus = r.LoopStatus;
    if (loopType == "loop1") {
        if (loopStatus == "fall") {
            log.Info("Loop 1 fall triggers from CV");
            if (signals_.Loop1()) {
                log.Info("Loop 1 already in fall state, ignore CV trigger");
            } else {
                hooks_.setLoopCvState(1, true);
                hooks_.loop1Fall();
            }
            return {};
        }
        if (loopStatus == "rise") {
            log.Info("Loop 1 rise triggers from CV");
            if (signals_.Loop1()) {
                hooks_.setLoopCvState(1, false);
                hooks_.loop1Rise();
            } else {
                log.Info("Loop 1 already in rise state, ignore CV trigger");
            }
            return {};
        }
        return Fail("wrong loop status");
    }
    if (loopType == "loop2") {
        if (loopStatus == "fall") {
            log.Info("Loop 2 fall triggers from CV");
            if (signals_.Loop2()) {
                log.Info("Loop 2 already in fall state, ignore CV trigger");
            } else {
                hooks_.setLoopCvState(2, true);
                hooks_.loop2Fall();
            }
            return {};
        }
        if (loopStatus == "rise") {
            log.Info("Loop 2 rise triggers from CV");
            if (signals_.Loop2()) {
                hooks_.setLoopCvState(2, false);
                hooks_.loop2Rise();
            } else {
                log.Info("Loop 2 already in rise state, ignore CV trigger");
            }
            return {};
        }
        return Fail("wrong loop  status");  // two blanks: the peers' text
    }
    return Fail("wrong loop type");
}

void RemoteCommands::cvLoopState(const server::CVLoopStateRequest& r) {
    log.Infof("Set loop 1 state from CV: %t", r.Loop1State);
    hooks_.setLoopCvState(1, r.Loop1State);
    log.Infof("Set loop 2 state from CV: %t", r.Loop2State);
    hooks_.setLoopCvState(2, r.Loop2State);
}

void RemoteCommands::vehicleLockCheck(const server::VehicleLockCheckRequest& r) {
    log.Infof("Vehicle lock state: %t", r.IsLock);
    if (r.IsLock) {
        showAlert(CustomerMessage::VehicleLocked);
    } else {
        log.Info("Vehicle unlocked");
    }
}

Result<std::string> RemoteCommands::IntercomSignaling(const server::IntercomSignalingRequest& r) {
    return hooks_.acceptCall(r.Sdp);
}

Result<server::VirerudVersions> RemoteCommands::GetVirerudVersion() {
    auto read = ReadVersionVirerud();
    if (!read) {
        log.Errorf("Failed to read virerud version: %v", read.error());
        return std::unexpected(read.error());
    }
    const backend::Gate g = gate();
    return server::VirerudVersions{g.GateID,
                                   g.LocationName,
                                   read->zerovav_izivera_vizizuv,
                                   read->vuzived_ovi_devudir,
                                   read->fe_current_version,
                                   read->fe_ota_version};
}

}  // namespace virerud::control
