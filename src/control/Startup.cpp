// The start-up sequence: from the configuration to a running lane serving its local API. Each
// step is one block, in the order the lane needs them.

#include "control/Controller.hpp"
#include "common/ThreadName.hpp"

#include "backend/ApiLoggers.hpp"
#include "backend/ApiMainEngine.hpp"
#include "backend/GateSettings.hpp"
#include "server/ApiServer.hpp"
#include "display/ApiUI.hpp"
#include "common/EndProcess.hpp"
#include "global/Global.hpp"
#include "control/VersionFile.hpp"
#include "updates/Updates.hpp"
#include "gpio/GpioHandler.hpp"
#include "gpio/RelayPinsFile.hpp"
#include "icons/Icons.hpp"
#include "platform/http/HttpClient.hpp"
#include "platform/process/Process.hpp"
#include "printer/Printer.hpp"
#include "audio/Audio.hpp"
#include "companion/CompanionSocket.hpp"
#include "payment/STI.hpp"
#include "payment/files/LogCSVService.hpp"
#include "qr/Scanner.hpp"
#include "intercom/Intercom.hpp"

#include <algorithm>
#include <functional>
#include <ctime>
#include <thread>

namespace virerud::control {

using namespace std::chrono_literals;

void Controller::initFlag() {
    flag.with([](lane::LaneData& d) {
        d.progress.rateChecked = false;
        d.progress.transactionSuccess = false;
        d.progress.lprChecked = false;
        d.gatePosition = lane::GatePosition::Opening;
    });
}

// Turns the main engine's feature list into hardware flags. It needs the fetched gate parameters
// for the engine's address, and it must run before startDisplay and startGpio, which read the
// monitor and button flags to decide what to set up. No failure here stops the start-up.
void Controller::applyFeatures(const config::Config& cfg) {
    auto engine = backend::ApiMainEngine(gate().MainEngineBaseUrl);
    auto package = engine.MainEnginePackageCheck(cfg.Gate);
    if (!package) {
        log.Error("do not get main engine package check");
    } else if (package->gateId != cfg.Gate) {
        // A mismatch is logged and nothing more: with cfg.Gate 7 and a package for gate 9 that
        // carries features, the loop below still applies them.
        log.Error("gate id does not match");
    }
    // Comes before the loop because the list may name just some of the features, or be absent
    // altogether. A feature it leaves out keeps the state set here.
    flag.InitHardwareState();
    // A package can arrive without a feature list, so both cases are tested before the list is
    // dereferenced.
    if (!package || !package->features) {
        log.Error("do not get features, using default value");
        return;
    }
    // Codes that match no branch are ignored. If a code occurs twice, the later entry decides.
    for (const auto& feature : *package->features) {
        const bool on = feature.IsEnabled();
        if (feature.Code == "NFC") {
            // NFC is the one feature that also has a system service to start or stop. The result
            // of that command is dropped, so the flag follows the feature even when systemctl
            // fails.
            flag.SetNFCScannerState(on);
            (void)ManageSystemService(log, env_.execCommand, "nfc.service", on);
        } else if (feature.Code == "STI") flag.SetEmoneyScannerState(on);
        else if (feature.Code == "MONITOR") flag.SetMonitorState(on);
        else if (feature.Code == "PRINTER") flag.SetPrinterState(on);
        else if (feature.Code == "SPEAKER") flag.SetSpeakerState(on);
        else if (feature.Code == "HELP_BTN") flag.SetEmergencyButtonState(on);
        else if (feature.Code == "INTERCOM") flag.SetIntercomState(on);
        else if (feature.Code == "QR_SCANNER") flag.SetQRScannerState(on);
        else if (feature.Code == "TICKET_BTN") flag.SetTicketButtonState(on);
    }
}

namespace {

// One setting's line of the start-up's list: a label the value follows, or a format.
template <class T> void LogSetting(logger::LoggerSync& log, const backend::GateSetting& s, const T& value,
                                   const std::string* with) {
    if (s.logLine.find('%') == std::string_view::npos) log.Info(s.logLine, value);
    else if (with != nullptr) log.Infof(s.logLine, value, *with);
    else log.Infof(s.logLine, value);
}

}  // namespace

void Controller::logSettings() {
    backend::Gate g = gate();
    backend::Pinout p = params.pinout();
    if (g.HO) log.Warn("RUNNING HO GATE MODE");
    if (g.STIDisable) log.Warn("STI PAYMENT DISABLED!");
    // The gate's own entry in the gate list, then its settings in the table's log order.
    log.Info("Gate Location: ", g.LocationName);
    log.Info("Gate Name: ", g.Name);
    log.Info("Gate ID: ", g.GateID);
    log.Info("Gate Type: ", g.Type);
    log.Info("Gate Vehicle Type: ", g.VehicleType);
    for (const std::size_t row : backend::kLoggedSettings) {
        const backend::GateSetting& s = backend::kGateSettings[row];
        const backend::GateSetting* second = s.logWith.empty() ? nullptr : backend::settings_table::SettingByKey(s.logWith);
        const std::string* with = second != nullptr ? second->field.text.in(g, p) : nullptr;
        const backend::SettingField& f = s.field;
        if (const auto* number = f.number.in(g, p)) LogSetting(log, s, *number, with);
        else if (const auto* text = f.text.in(g, p)) LogSetting(log, s, *text, with);
        else if (const auto* onOff = f.flag.in(g, p)) LogSetting(log, s, *onOff, with);
        else if (const auto* real = f.real.in(g, p)) LogSetting(log, s, *real, with);
    }
}

void Controller::relaysLowAtStart() {
    platform::gpio::GpioBackend* gpio = devices_.OpenGpio();
    if (gpio == nullptr) return;  // reported, and fatal, where the sampler starts
    // Without the previous run's pins there is nothing known to drive: an unknown pin may be
    // wired as an input. The back end's pinout drives them low when it arrives.
    const auto pins = gpio::ReadRelayPins(std::string(gpio::kRelayPinsFile));
    if (!pins) return;
    gpio::DriveRelaysLow(*gpio, *pins);
    log.Info("Relays of the previous run driven low");
    SetBeforeProcessEnd([gpio, p = *pins] { gpio::DriveRelaysLow(*gpio, p); });
}

void Controller::Run(const config::Config& cfg) {
    startLogging(cfg);
    relaysLowAtStart();
    startLogRetention(cfg);
    initFlag();
    // Created now, listening only at the very end.
    apiServer = server::NewApiServer();
    apiServer->SetApiToken(cfg.ApiToken);
    // Logs in and starts renewing its token.
    apiClient = backend::NewApiClient(backendClientSettings(cfg), {.renewToken = true});
    if (!fetchGateParameters(cfg)) return;
    applyFeatures(cfg);
    logSettings();
    startDisplay();
    if (!startUpdates(cfg)) return;
    startFailedTransactionFile();
    startCompanionService();
    startTracking(cfg);
    // Before the loops are read: the first visit's cycle watch has the gate's limit.
    completion_->SetCycleLimit(gate().MaxLifeCycleDuration);
    startGpio();
    if (!startDevices()) return;
    registerApiHandlers();
    applyLockState();
    log.Info("Logger server begin");
    startDuty(Duty::ResourceReport);
    startDuty(Duty::WatchdogPing);
    serveLocalApi();
}

void Controller::startLogging(const config::Config& cfg) {
    log.SetWriteFilesEnable(global::GlobalLogPath(), global::GlobalGateID());
    log.SetDefaultStyle();
    backend::InitLogApi();
    icons::InitIcons(cfg);
}

// Builds the client's settings and, as a side effect, stores the timeout and the card reader
// framing in the controller. Run calls it while creating apiClient, so both members are set before
// the later steps.
backend::ApiClientConfig Controller::backendClientSettings(const config::Config& cfg) {
    backend::ApiClientConfig clientCfg;
    clientCfg.BaseUrl = cfg.BaseUrl;
    clientCfg.Timeout = cfg.EffectiveTimeout();
    clientCfg.Username = cfg.UserName;
    clientCfg.Password = cfg.Password;
    clientCfg.RenewRate = cfg.RenewRate;
    serverTimeoutTime = cfg.EffectiveTimeout();
    cardReaderQuietFraming_ = cfg.CardReaderQuietFraming();
    return clientCfg;
}

bool Controller::fetchGateParameters(const config::Config& cfg) {
    if (auto fetched = apiClient->GetParameters(cfg.Location, cfg.Gate, params); !fetched) {
        if (!fetched.error().logged) log.Errorf("%v", fetched.error());
        env_.exit(1);
        return false;
    }
    {
        const backend::Pinout p = params.pinout();
        if (auto saved = gpio::SaveRelayPins(std::string(gpio::kRelayPinsFile),
                                             {p.Relay1, p.Relay2, p.Relay3, p.Relay4, p.Relay5});
            !saved)
            log.Warnf("relay pins not kept for the next start: %v", saved.error());
    }
    return true;
}

void Controller::startDisplay() {
    const backend::Gate g = gate();
    ui = display::NewApiUI(g.UiBaseUrl);
    ui->SetVersion(config::kVersion);
    ui->SetMonitorStateGetter([this] { return flag.GetMonitorState(); });
    if (flag.GetMonitorState()) {
        // The advertising first, so the screen the watcher's first pass sends again carries it.
        refreshAdsConfig();
        ui->SetAdsConfig(g.ShowAds, g.AdsWidth, g.AdsHeight);
        startDuty(Duty::DisplayMode);
    }
    core_.Spawn(standbyUntilShown());
}

// The display's standby, retried every 30 s until it answers.
lane::Co<> Controller::standbyUntilShown() {
    for (;;) {
        auto shown = co_await core_.Io(std::bind_front(&display::ApiUI::Standby, ui.get()));
        if (shown && *shown) co_return;
        if (shown) log.Warnf("UI Standby failed: %v. Retrying in 30s...", shown->error());
        co_await core_.Sleep(30s);
    }
}

// The idle screen again after a failed update, once.
lane::Co<> Controller::standbyAfterFailedUpdate() {
    co_await core_.Sleep(5s);
    (void)co_await core_.Io(std::bind_front(&display::ApiUI::Standby, ui.get()));
}

// Connects the life cycle tracking to the back end client: tracking holds the identifiers and
// calls the two handlers, and apiClient does the sending.
void Controller::startTracking(const config::Config& cfg) {
    const backend::Gate g = gate();
    // The bridge takes the client's reports.
    apiClient->SetBridgeBaseUrl(g.BridgeBaseUrl);
    // Reset goes first, so it cannot wipe the identifiers written below.
    tracking.Reset();
    {
        // The lock covers both identifiers together, so a reader holding the same lock cannot see
        // one without the other.
        std::scoped_lock lock(tracking);
        tracking.GateId = g.GateID;
        tracking.LocationId = std::to_string(cfg.Location);
    }
    tracking.SetTrackingCodeHandler([this](const std::string& code) { apiClient->SetTrackingCode(code); });
    tracking.SetSenderHandler([this](std::string trackingId, std::string gateId, std::string trackingCode,
                                     std::string order, std::string description) -> Result<> {
        log.Info("sending life cycle tracking, order: " + order);
        auto sent = apiClient->LifeCycleTracking(trackingId, gateId, trackingCode, order, description);
        // The client's error is reduced to its text, because the handler has to return the plain
        // Result type.
        if (!sent) return Fail(sent.error().text);
        return {};
    });
}

void Controller::startGpio() {
    auto block = devices_.TakeGpio();
    if (!block) gpio::EndWithoutGpio(block.error());
    gpioHandler = gpio::NewGpioHandler(params.pinout(), std::move(*block));
    SetBeforeProcessEnd([gpio = gpioHandler.get()] { gpio->AllRelaysLow(); });
    gpioHandler->onLimitDownFallHandler = [this] { barrier_->LimitDownFall(); };
    gpioHandler->onLimitDownRiseHandler = [this] { barrier_->LimitDownRise(); };
    gpioHandler->onLimitTopFallHandler = [this] { barrier_->LimitTopFall(); };
    gpioHandler->onLoop1FallHandler = [this] { barrier_->Loop1Fall(); };
    gpioHandler->onLoop1RiseHandler = [this] { barrier_->Loop1Rise(); };
    gpioHandler->onLoop2FallHandler = [this] { barrier_->Loop2Fall(); };
    gpioHandler->onLoop2RiseHandler = [this] { barrier_->Loop2Rise(); };
    gpioHandler->onIndicatorHandler = [this](bool l1, bool l2, bool help, bool ticket, bool up, bool down) {
        if (!loop_.Post([this, l1, l2, help, ticket, up, down] { alerts_->Indicator(l1, l2, help, ticket, up, down); }))
            log.Error("lane loop queue full, indicator report dropped");
    };
    gpioHandler->onLevelsChanged = [this] { barrier_->InputsChanged(); };
    gpioHandler->UseTasks(tasks_);
    gpioHandler->UseLoop(loop_, offload());
    if (flag.GetEmergencyButtonState())
        gpioHandler->onEmergencyButtonHandler = [this] {
            if (!core_.Spawn(alerts_->HelpButton())) log.Error("lane loop queue full, help button dropped");
        };
    if (flag.GetTicketButtonState())
        gpioHandler->onTicketButtonFlow = [this](gpio::GpioHandler::Handler ended) {
            if (core_.Spawn(ticketButton(std::move(ended)))) return true;
            log.Error("lane loop queue full, ticket button dropped");
            return false;
        };
    gpioSampler_ = std::jthread([this](std::stop_token st) {
        NameThisThread("gpio-sampler");
        gpioHandler->Run(st);
    });
    startDuty(Duty::IndicatorReport);
}

// A locked lane keeps its barrier open.
void Controller::applyLockState() {
    const std::string lockState = gate().GateLockState;
    log.Info("Gate Lock State: " + lockState);
    if (flag.ApplyGateLock(lockState) == lane::GateLock::Locked) gpioHandler->OpenGate();
}

// Serves the local API for the life of the program.
void Controller::serveLocalApi() {
    const std::string address = gate().WebserverBaseUrl;
    log.Info("Web server listen on " + address);
    const auto ready = [this] {
        if (auto told = notifier_.Ready(); !told) log.Warnf("service manager not told: %v", told.error().text);
    };
    if (auto served = apiServer->Listen(address, ready); !served) log.Error("Web server stopped: ", served.error().text);
}

}  // namespace virerud::control
