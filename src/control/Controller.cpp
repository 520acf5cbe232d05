// The controller's wiring: the area handlers built over the lane's state and components, and
// connected to each other through narrow hooks.

#include "control/Controller.hpp"

#include "backend/ApiTime.hpp"
#include "control/PropertyUpdate.hpp"
#include "common/EndProcess.hpp"
#include "display/ApiUI.hpp"
#include "gpio/GpioHandler.hpp"
#include "platform/http/HttpClient.hpp"
#include "platform/process/Process.hpp"
#include "printer/Printer.hpp"
#include "server/ApiServer.hpp"
#include "audio/Audio.hpp"
#include "companion/CompanionSocket.hpp"
#include "payment/STI.hpp"
#include "payment/files/LogCSVService.hpp"
#include "qr/Scanner.hpp"
#include "intercom/Intercom.hpp"
#include "updates/Updates.hpp"

namespace virerud::control {

using namespace std::chrono_literals;

namespace {

// Fills the empty slot in place, so the parts and the controller share one state. A state that was
// handed in is kept. The result is never null, which the constructor relies on when it binds
// references into it.
std::shared_ptr<LaneState> StateOf(LaneParts& parts) {
    if (!parts.state) parts.state = std::make_shared<LaneState>();
    return parts.state;
}

}  // namespace

Controller::Controller(ControllerEnvironment env)
    : env_(std::move(env)),
      devices_(env_.board),
      state_(StateOf(env_.parts)),
      flag(state_->flag),
      params(state_->params),
      apiClient(std::move(env_.parts.backend)),
      ui(std::move(env_.parts.display)),
      gpioHandler(std::move(env_.parts.gpio)),
      onPlayPrompt(std::move(env_.parts.playPrompt)) {
    // The loop owns the lane's state from the first step on: every flow's step runs there.
    flag.BindToLoop(&core_);
    printer_ = devices_.Printer();
    lanePrinter_ = std::make_unique<BoardLanePrinter>(*printer_);
    wireHandlers();
    buildProcessEnd();
    plainHttp_ = std::make_unique<http::HttpClient>();
    buildMonitoring();
}

// The board's commands, and every deliberate end: relays low, then a charge under way gets its
// records first.
void Controller::buildProcessEnd() {
    if (!env_.execCommand) env_.execCommand = [](const std::vector<std::string>& argv) { return platform::RunCommand(argv); };
    if (!env_.exit) env_.exit = [](int status) { EndProcess(status); };
    processEnd_ = std::move(env_.exit);
    env_.exit = [this](int status) { endProcess(status); };
}

void Controller::endProcess(int status) {
    if (gpioHandler) gpioHandler->AllRelaysLow();
    if (charges_ && !charges_->AwaitNoneInFlight(kChargeFinishLimit)) log.Error("ending with a card payment in flight");
    processEnd_(status);
}

// Built first thing: its CPU baseline is the process's start.
void Controller::buildMonitoring() {
    monitoring_ = std::make_unique<LaneMonitoring>(
        log,
        LaneMonitoring::Hooks{[this] { return gate().DarkModeTime; },
                              [this](const std::string& mode) { applyDisplayMode(mode); },
                              [this](const nlohmann::json& records) { return sendResourceRecords(records); },
                              [this] { return checkInternetConnection(); }},
        LaneMonitoring::Paths{"/proc/stat", env_.board.SystemPath("/proc/meminfo"),
                             env_.board.SystemPath("/sys/class/thermal/thermal_zone0/temp")});
}

void Controller::applyDisplayMode(const std::string& mode) {
    ui->SetModeGetter([mode] { return mode; });
    log.Info("UI mode updated to:", mode);
    ui->RefreshCurrentUI();
}

Result<> Controller::sendResourceRecords(const nlohmann::json& records) {
    if (auto sent = apiClient->SendLog(gate().GateID, records); !sent) return Fail(sent.error().text);
    return {};
}

void Controller::End(int status) {
    (void)notifier_.Stopping();
    env_.exit(status);
}

Controller::~Controller() {
    // Inputs first, so no handler starts while the rest goes away.
    if (apiServer) apiServer->Stop();
    SetBeforeProcessEnd(nullptr);
    gpioSampler_ = {};
    // The loop's steps and the work they handed off end before anything they use goes.
    loop_.Stop();
    io_.StopAndJoin();
    intercom_.reset();
    updates_.reset();  // its tasks ask the display, the loops and the companion socket
    monitoring_.reset();
    qrReader_ = {};
    tasks_.StopAndJoin();
    io_.StopAndJoin();  // what the tasks handed off meanwhile
    sti_.reset();
    gpioHandler.reset();
    completion_.reset();
    audio_.reset();
    flag.BindToLoop(nullptr);  // the state may outlive this controller (a test's lane)
}

// The lane's flows, area by area. Each piece hands its flow the core, its ports and the steps of
// the other areas it goes on to; the hooks only forward.
void Controller::wireHandlers() {
    buildHelpDesk();
    buildBarrier();
    buildAlerts();
    buildQris();
    buildCompletion();
    buildExitPayment();
    buildEntry();
    buildRemoteCommands();
}

void Controller::buildHelpDesk() {
    helpDesk = std::make_unique<HelpDesk>(log, laneBackend_, params, flag, [] { return backend::GetTimeStr(); }, core_);
}

void Controller::buildBarrier() {
    barrier_ = std::make_unique<Barrier>(
        log, *state_, signals_, tracking, *helpDesk, core_,
        Barrier::Hooks{
            [this] { return startNewCycle(); },
            [this] { completion_->ResetLane(); },
            [this](const std::string& gateType, const std::string& trxId) {
                (void)apiClient->GateResponse(gateType, trxId);
            },
            [this](const std::string& trxId, const std::string& inDate) { (void)apiClient->MemberLock(trxId, inDate); }});
}

void Controller::buildAlerts() {
    alerts_ = std::make_unique<Alerts>(
        log, *state_, *helpDesk, display_, core_,
        Alerts::Hooks{
            [this](const AlertScreen& s) { showAlert(s.message, s.customCode, s.iconUrl); },
            [this](const std::string& message) { qris_->ShowRateScreen(message); },
            [this](const std::string& file) { playPrompt(file); },
            [this](const lane::IndicatorLights& s) { (void)ui->Indicator(s); },
            [this](const lane::IndicatorLights& s) { reportIndicator(s); },
            [this] { return printerReady(); },
            [this] { return checkInternetConnection(); },
            [this](int status) { env_.exit(status); }});
}

void Controller::buildQris() {
    qris_ = std::make_unique<Qris>(
        log, *state_, signals_, display_, core_,
        Qris::Hooks{[this](const std::string& trxId, const std::string& gateId, const std::string& date) {
                        return apiClient->GenerateQRIS(trxId, gateId, date);
                    },
                    [this](const std::string& trxId) { return apiClient->CheckXenditStatus(trxId); },
                    [this] { return cardSession_.Charged(); },
                    // Paid by QRIS: that transaction's card is not charged too, from this moment.
                    // The card session is left as it is: a late answer must not touch the next visit.
                    [this](const std::string& trxId) { charges_->QrisPaid(trxId); }});
}

// The completion with the card charges whose end it waits for.
void Controller::buildCompletion() {
    charges_ = std::make_unique<CardCharges>(log, *state_, signals_, *helpDesk, core_);
    completion_ = std::make_unique<Completion>(
        log, *state_, signals_, display_, tracking, *helpDesk, core_, laneBackend_, cardSession_,
        Completion::Hooks{
            [this] { barrier_->Open(); },
            [this] { qris_->StopStatusPoll(); },
            [this] { apiClient->SetTrackingCode(""); },
            [this](const std::string& file) { playPrompt(file); },
            env_.usedMemory, env_.board.SystemPath("/proc/meminfo"),
            [this] { charges_->VehicleLeft(); }});
    charges_->OnChargeEnded([this] { completion_->ChargeEnded(); });
}

void Controller::buildExitPayment() {
    exitPayment_ = std::make_unique<ExitPayment>(
        log, *state_, core_, signals_, display_, laneBackend_, cardSession_, answerWaits_, *qris_, *charges_, *helpDesk,
        ExitPayment::Hooks{
            [this](std::int64_t rate) { return completion_->ExitIfFree(rate); },
            [this](backend::GateOutRequest req, ExitSteps steps) {
                return completion_->ReportExit(std::move(req), std::move(steps));
            },
            [this] { completion_->TransactionSuccess(); },
            [this](const std::string& file) { playPrompt(file); },
            [this](const std::string& file) { playPromptHere(file); }});
}

// The entry with the printing its ticket waits for.
void Controller::buildEntry() {
    printing_ = std::make_unique<Printing>(log, *state_, core_, *lanePrinter_, display_, *helpDesk, laneBackend_);
    entry_ = std::make_unique<Entry>(
        log, *state_, core_, signals_, display_, tracking, answerWaits_, *printing_, laneBackend_,
        Entry::Outcomes{
            [this](const backend::BackendError& err, std::uint64_t visit) { alerts_->PlateCheckRefused(err, visit); },
            [this](const backend::BackendError& err) { alerts_->GateInRefused(err); },
            [this] { completion_->TransactionSucceeded(); }});
}

void Controller::buildRemoteCommands() {
    remote_ = std::make_unique<RemoteCommands>(
        log, *state_, signals_, display_, cardSession_, core_,
        RemoteCommands::Hooks{
            .openBarrier = [this] { barrier_->Open(); },
            .closeBarrier = [this] { barrier_->Close(); },
            .loop1Fall = [this] { barrier_->Loop1Fall(); },
            .loop1Rise = [this] { barrier_->Loop1Rise(); },
            .loop2Fall = [this] { barrier_->Loop2Fall(); },
            .loop2Rise = [this] { barrier_->Loop2Rise(); },
            .setLoopCvState = [this](int loop, bool state) { setCameraLoop(loop, state); },
            .resetLane = [this] { completion_->ResetLane(); },
            .resetLaneUnlessReporting = [this] { return completion_->ResetLaneUnlessReporting(); },
            .startVisit = [this] { completion_->StartVisit(); },
            .checkPlate = [this] { spawnPlateCheck(); },
            .cardEntry = [this](std::string type, std::string number) {
                return entry_->CardEntry(std::move(type), std::move(number), 0);
            },
            .cardExit = [this](std::string type, std::string number) {
                return exitPayment_->CardRead(std::move(type), std::move(number), 0);
            },
            .showOperatorRate =
                [this](lane::TransactionData visit) {
                    ExitPayment::RateShown shown{std::move(visit), true};
                    return exitPayment_->ShowRate(std::move(shown));
                },
            .playPrompt = [this](const std::string& file) { playPrompt(file); },
            .applyPropertyEffects = [this](const PropertyEffects& effects) { pushPropertyEffects(effects); },
            .exit = [this](int status) { env_.exit(status); },
            .firmwareUpdate = [this](const std::string& url) { return firmwareUpdate(url); },
            .isRollbackable = [this] { return isRollbackable(); },
            .rollback = [this] { return rollback(); },
            .acceptCall = [this](const std::string& sdp) { return intercomEventHandler(sdp); }});
}

void Controller::reportIndicator(const lane::IndicatorLights& lights) {
    if (monitoring_) monitoring_->ReportIndicator(lights);
}

bool Controller::printerReady() { return printerConnected && printerConnected(); }

// The camera's view of a loop counts as the loop's own level.
void Controller::setCameraLoop(int loop, bool state) {
    if (loop == 1) gpioHandler->SetLoop1CvState(state);
    else gpioHandler->SetLoop2CvState(state);
    barrier_->InputsChanged();
}

void Controller::spawnPlateCheck() {
    if (!core_.Spawn(entry_->CheckPlate())) log.Error("lane loop queue full, plate check dropped");
}

void Controller::registerApiHandlers() { apiServer->Serve(*remote_); }

void Controller::pushPropertyEffects(const PropertyEffects& fx) {
    if (fx.bridgeBaseUrl) apiClient->SetBridgeBaseUrl(*fx.bridgeBaseUrl);
    if (fx.maxLifeCycleDuration) completion_->SetCycleLimit(*fx.maxLifeCycleDuration);
    if (fx.gateLockState) {
        if (flag.ApplyGateLock(*fx.gateLockState) == lane::GateLock::Locked) gpioHandler->OpenGate();
    }
    if (fx.uiBaseUrl) ui->SetBaseUrl(*fx.uiBaseUrl);
    if (fx.backendBaseUrl) apiClient->SetBaseUrl(*fx.backendBaseUrl);
    if (fx.ads) {
        ui->SetAdsConfig(fx.ads->show, fx.ads->width, fx.ads->height);
        ui->RefreshCurrentUI();
    }
    if (fx.loop2DebouncingTime) gpioHandler->SetLoop2DebouncingTime(*fx.loop2DebouncingTime);
    if (fx.relayOpenDuration) gpioHandler->SetRelayOpenDuration(*fx.relayOpenDuration);
    if (fx.relayCloseDuration) gpioHandler->SetRelayCloseDuration(*fx.relayCloseDuration);
}

void Controller::showAlert(const std::string& message, const std::string& code, const std::string& icon) {
    (void)ui->Alert(message, code, icon);
}

// A vehicle settled on loop 1 starts a visit: its cycle watch, its tracking code, its plate check.
lane::Co<> Controller::startNewCycle() {
    cardSession_.VisitStarted();
    completion_->StartVisit();
    // The barrier's loop-1 claim is held until the plate check ends.
    co_await entry_->CheckPlate();
}

// The ticket button's flow; the sampler's repeat window counts from its end.
lane::Co<> Controller::ticketButton(std::function<void()> ended) {
    co_await entry_->TicketButton();
    ended();
}

void Controller::playPrompt(const std::string& file) {
    if (!onPlayPrompt) return;
    if (!tasks_.TryStart([this, file] { onPlayPrompt(file); })) log.Errorf("lane task queue full, prompt dropped: %s", file);
}

// On the caller's thread: a flow that already runs off the loop waits for its prompt.
void Controller::playPromptHere(const std::string& file) {
    if (onPlayPrompt) onPlayPrompt(file);
}

bool Controller::checkInternetConnection() {
    http::HttpRequest req;
    req.url = env_.board.connectivityUrl;
    req.timeout = 5s;
    return plainHttp_->Perform(req).has_value();
}

}  // namespace virerud::control
