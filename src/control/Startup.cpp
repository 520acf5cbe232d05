// The start-up sequence: from the configuration to a running lane serving its local API. Each
// step is one block, in the order the lane needs them.

#include "control/Controller.hpp"

#include "backend/ApiLoggers.hpp"
#include "backend/ApiMainEngine.hpp"
#include "server/ApiServer.hpp"
#include "display/ApiUI.hpp"
#include "common/EndProcess.hpp"
#include "global/Global.hpp"
#include "control/VersionFile.hpp"
#include "gpio/GpioHandler.hpp"
#include "gpio/RelayPinsFile.hpp"
#include "platform/gpio/OpenGpio.hpp"
#include "icons/Icons.hpp"
#include "platform/http/HttpClient.hpp"
#include "platform/process/Process.hpp"
#include "printer/Printer.hpp"
#include "audio/Audio.hpp"
#include "companion/CompanionSocket.hpp"
#include "payment/STI.hpp"
#include "payment/files/LogCSVService.hpp"
#include "qr/Scanner.hpp"

#include <ctime>
#include <thread>

namespace virerud::control {

using namespace std::chrono_literals;

Controller::Controller(ControllerEnvironment env) : env_(std::move(env)) {
    if (!env_.execCommand) env_.execCommand = [](const std::vector<std::string>& argv) { return platform::RunCommand(argv); };
    std::function<void(int)> end = env_.exit ? env_.exit : [](int status) { EndProcess(status); };
    // Every deliberate end: relays low, then a charge under way gets its records first.
    env_.exit = [this, end = std::move(end)](int status) {
        if (gpioHandler) gpioHandler->AllRelaysLow();
        if (!awaitNoPaymentInFlight(std::chrono::seconds(30))) log.Error("ending with a card payment in flight");
        end(status);
    };
    plainHttp_ = std::make_unique<http::HttpClient>();
    printer_ = std::make_unique<printer::Printer>(env_.board.printer);
    // Built first thing: its CPU baseline is the process's start.
    monitoring_ = std::make_unique<LaneMonitoring>(
        log,
        LaneMonitoring::Hooks{
            [this] { return gate().DarkModeTime; },
            [this](const std::string& mode) {
                ui->SetModeGetter([mode] { return mode; });
                log.Info("UI mode updated to:", mode);
                ui->RefreshCurrentUI();
            },
            [this](const nlohmann::json& records) -> Result<> {
                if (auto sent = apiClient->SendLog(gate().GateID, records); !sent) return Fail(sent.error().text);
                return {};
            },
            [this] { return checkInternetConnection(); }},
        LaneMonitoring::Paths{"/proc/stat", "/proc/meminfo", env_.board.SystemPath("/sys/class/thermal/thermal_zone0/temp")});
}

Controller::~Controller() {
    // Inputs first, so no handler starts while the rest goes away.
    if (apiServer) apiServer->Stop();
    if (gpioHandler || earlyGpio_) SetBeforeProcessEnd(nullptr);
    gpioSampler_ = {};
    monitoring_.reset();
    qrReader_ = {};
    tasks_.StopAndJoin();
    sti_.reset();
    gpioHandler.reset();
    cycleMonitor.reset();
    audio_.reset();
}

void Controller::initFlag() {
    flag.SetParkingRateChecked(false);
    flag.SetTransactionStatus(false);
    flag.SetLPRCheckedStatus(false);
    flag.SetGatePosition(lane::GatePosition::Opening);
}

void Controller::applyFeatures(const config::Config& cfg) {
    auto engine = backend::ApiMainEngine(gate().MainEngineBaseUrl);
    auto package = engine.MainEnginePackageCheck(cfg.Gate);
    if (!package) {
        log.Error("do not get main engine package check");
    } else if (package->gateId != cfg.Gate) {
        log.Error("gate id does not match");
    }
    flag.InitHardwareState();
    if (!package || !package->features) {
        log.Error("do not get features, using default value");
        return;
    }
    for (const auto& feature : *package->features) {
        const bool on = feature.IsEnabled();
        if (feature.Code == "NFC") {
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

void Controller::logSettings() {
    const backend::Gate g = gate();
    const backend::Pinout p = params.pinout();
    log.Info("Gate Location: ", g.LocationName);
    log.Info("Gate Name: ", g.Name);
    log.Info("Gate ID: ", g.GateID);
    log.Info("Gate Type: ", g.Type);
    log.Info("Gate Vehicle Type: ", g.VehicleType);
    log.Info("Bridge URL: ", g.BridgeBaseUrl);
    log.Infof("UI Service Base URL: %s", g.UiBaseUrl);
    log.Infof("Internal Web Server Base URL: %s | %s", g.WebserverBaseUrl, g.BaseUrl);
    log.Infof("Gate Lock State: %s", g.GateLockState);
    log.Infof("Max Gate Opened Duration: %d s", g.MaxOpenedGateDuration);
    log.Infof("Max Life Cycle Duration: %d s", g.MaxLifeCycleDuration);
    log.Infof("Check LPR delay: %d ms", g.CheckLprDelay);
    log.Infof("Virerud Check Xendit Delay: %d s", g.VirerudDelayCheckXendit);
    log.Infof("Main Engine Check Delay: %d minutes", g.MainEngineCheckDelay);
    log.Infof("Loop 2 debouncing time: %d ms", p.Loop2DebouncingTime);
    log.Infof("Dark mode time: %s", g.DarkModeTime);
    log.Infof("Show ads status: %t", g.ShowAds);
    log.Infof("Ads width: %d", g.AdsWidth);
    log.Infof("Ads height: %d", g.AdsHeight);
    log.Infof("Ads start date: %s", g.AdsStartDate);
    log.Infof("Ads stop date: %s", g.AdsStopDate);
    log.Infof("Pin Loop1: %d", p.Loop1);
    log.Infof("Pin Loop2: %d", p.Loop2);
    log.Infof("Pin Limit Up: %d", p.LimitUp);
    log.Infof("Pin Limit Down: %d", p.LimitDown);
    log.Infof("Pin Ticket: %d", p.Ticket);
    log.Infof("Pin Emergency: %d", p.Emergency);
    log.Infof("Pin Relay 1: %d", p.Relay1);
    log.Infof("Pin Relay 2: %d", p.Relay2);
    log.Infof("Pin Relay 3: %d", p.Relay3);
    log.Infof("Pin Relay 4: %d", p.Relay4);
    log.Infof("Pin Relay 5: %d", p.Relay5);
    log.Infof("Relay Open Duration: %d ms", p.RelayOpenDuration);
    log.Infof("Relay Close Duration: %d ms", p.RelayCloseDuration);
    log.Infof("Qr Scanner VID: %d", p.QRVID);
    log.Infof("Qr Scanner PID: %d", p.QRPID);
    log.Infof("Qr Scanner Endpoint: %d", p.QREndpoint);
    log.Infof("Printer VID: %d", p.PrinterVID);
    log.Infof("Printer PID: %d", p.PrinterPID);
    log.Infof("STI Port: %s", p.STIPort);
    log.Infof("Version updater URL: %s", g.VersioUpdateUrl);
    log.Infof("Main Engine base URL: %s", g.MainEngineBaseUrl);
    log.Infof("Version FE updater URL: %s", g.VersionFEUpdateURL);
    log.Infof("FE Binary Downloading Schedule: %d minutes before restart schedule", g.OTAFEDownload);
    log.Infof("FE Update Version Schedule: %s", g.OTAFESchedule);
    log.Infof("Restart FE delay: %d seconds", g.RestartFeDelay);
    log.Infof("Is Orlo: %t", g.IsOrlo);
    log.Info("Frame size: ", g.FrameSize);
    log.Info("Sample rate: ", g.SampleRate);
    log.Info("Channels: ", g.ChannelsIntercom);
    log.Info("Opus write duration: ", g.OpusWriteDuration);
    log.Info("Input gain: ", g.InputGain);
    log.Info("Output gain: ", g.OutputGain);
}

void Controller::relaysLowAtStart() {
    auto opened = platform::gpio::OpenGpio(env_.board.gpio);
    if (!opened) return;  // reported, and fatal, where the sampler starts
    earlyGpio_ = std::move(*opened);
    // Without the previous run's pins there is nothing known to drive: an unknown pin may be
    // wired as an input. The back end's pinout drives them low when it arrives.
    const auto pins = gpio::ReadRelayPins(std::string(gpio::kRelayPinsFile));
    if (!pins) return;
    gpio::DriveRelaysLow(*earlyGpio_, *pins);
    log.Info("Relays of the previous run driven low");
    SetBeforeProcessEnd([gpio = earlyGpio_.get(), p = *pins] { gpio::DriveRelaysLow(*gpio, p); });
}

void Controller::NewController(const config::Config& cfg) {
    // 1. Logging.
    log.SetWriteFilesEnable(global::GlobalLogPath(), global::GlobalGateID());
    log.SetDefaultStyle();
    backend::InitLogApi();
    relaysLowAtStart();
    startLogRetention(cfg);

    // 2. Icons.
    icons::InitIcons(cfg);

    // 3. Back-end client settings.
    backend::ApiClientConfig clientCfg;
    clientCfg.BaseUrl = cfg.BaseUrl;
    clientCfg.Timeout = cfg.EffectiveTimeout();
    clientCfg.Username = cfg.UserName;
    clientCfg.Password = cfg.Password;
    clientCfg.RenewRate = cfg.RenewRate;
    serverTimeoutTime = cfg.EffectiveTimeout();
    cardReaderQuietFraming_ = cfg.CardReaderQuietFraming();

    // 4. Lane flags.
    initFlag();

    // 5. Local control API (listens at the very end).
    apiServer = server::NewApiServer();
    apiServer->SetApiToken(cfg.ApiToken);

    // 6. Back-end client: logs in and starts renewing its token.
    apiClient = backend::NewApiClient(clientCfg);

    // 7. Gate parameters.
    if (auto fetched = apiClient->GetParameters(cfg.Location, cfg.Gate, params); !fetched) {
        log.Errorf("%v", fetched.error());
        env_.exit(1);
        return;
    }
    {
        const backend::Pinout p = params.pinout();
        if (auto saved = gpio::SaveRelayPins(std::string(gpio::kRelayPinsFile),
                                             {p.Relay1, p.Relay2, p.Relay3, p.Relay4, p.Relay5});
            !saved)
            log.Warnf("relay pins not kept for the next start: %v", saved.error());
    }

    // 9-10. Feature package and switches.
    applyFeatures(cfg);

    // 11-12. Settings.
    const backend::Gate g = gate();
    if (g.HO) log.Warn("RUNNING HO GATE MODE");
    if (g.STIDisable) log.Warn("STI PAYMENT DISABLED!");
    logSettings();

    // 13. Display client.
    ui = display::NewApiUI(g.UiBaseUrl);
    ui->SetVersion(config::kVersion);
    ui->SetMonitorStateGetter([this] { return flag.GetMonitorState(); });
    if (flag.GetMonitorState()) {
        // The advertising first, so the screen the watcher's first pass sends again carries it.
        refreshAdsConfig();
        ui->SetAdsConfig(g.ShowAds, g.AdsWidth, g.AdsHeight);
        monitoring_->StartModeWatcher();
    }

    // 14. Standby, retried until the display answers.
    tasks_.Start([this](std::stop_token st) {
        for (;;) {
            auto shown = ui->Standby();
            if (shown) return;
            log.Warnf("UI Standby failed: %v. Retrying in 30s...", shown.error());
            if (!SleepFor(st, 30s)) return;
        }
    });

    // 17. Version file: this program's version; versions found on the update server stay as
    // they were until an update check finds newer ones.
    {
        VersionRecord previous;
        if (auto read = ReadVersionVirerud()) previous = *read;
        VersionRecord next{config::kVersion, previous.vuzived_ovi_devudir, previous.fe_current_version,
                           previous.fe_ota_version};
        (void)WriteVersionVirerud(next);
    }

    startFailedTransactionFile();

    // 20. Bridge address for the client's reports.
    apiClient->SetBrideBaseUrl(g.BridgeBaseUrl);

    // 21. Life-cycle tracking.
    tracking.Reset();
    {
        std::scoped_lock lock(tracking);
        tracking.GateId = g.GateID;
        tracking.LocationId = std::to_string(cfg.Location);
    }
    tracking.SetTrackingCodeHandler([this](const std::string& code) { apiClient->SetTrackingCode(code); });
    tracking.SetSenderHandler([this](std::string trackingId, std::string gateId, std::string trackingCode,
                                     std::string order, std::string description) -> Result<> {
        log.Info("sending life cycle tracking, order: " + order);
        auto sent = apiClient->LifeCycleTracking(trackingId, gateId, trackingCode, order, description);
        if (!sent) return Fail(sent.error().text);
        return {};
    });

    helpDesk = std::make_unique<HelpDesk>(
        [this](const std::string& gateId, const std::string& type, const std::string& title, const std::string& message,
               const std::string& lpr, const std::string& ticketId, const std::string& trxId, const std::string& date) {
            return apiClient->AskHelp(backend::HelpRequest{gateId, type, title, message, lpr, ticketId, trxId, date});
        },
        params, transaction, [] { return backend::GetTimeStr(); });

    // 23. GPIO: the sampler and its handlers.
    gpioHandler = earlyGpio_ ? gpio::NewGpioHandler(params.pinout(), std::move(earlyGpio_))
                             : gpio::NewGpioHandler(params.pinout(), env_.board.gpio);
    SetBeforeProcessEnd([gpio = gpioHandler.get()] { gpio->AllRelaysLow(); });
    gpioHandler->onLimitDownFallHandler = [this] { limitDownFallHandler(); };
    gpioHandler->onLimitDownRiseHandler = [this] { limitDownRiseHandler(); };
    gpioHandler->onLimitTopFallHanlder = [this] { limitTopFallHandler(); };
    gpioHandler->onLimitTopRiseHanlder = [this] { limitTopRiseHandler(); };
    gpioHandler->onLoop1FallHandler = [this] { loop1FallHandler(); };
    gpioHandler->onLoop1RiseHandler = [this] { loop1RiseHandler(); };
    gpioHandler->onLoop2FallHandler = [this] { loop2FallHandler(); };
    gpioHandler->onLoop2RiseHandler = [this] { loop2RiseHandler(); };
    gpioHandler->onIndicatorHandler = [this](bool l1, bool l2, bool help, bool ticket, bool up, bool down) {
        indicatorHandler(l1, l2, help, ticket, up, down);
    };
    if (flag.GetEmergencyButtonState()) gpioHandler->onEmergencyButtonHandler = [this] { emergencyButtonHandler(); };
    if (flag.GetTicketButtonState()) gpioHandler->onTicketButtonHandler = [this] { ticketButtonHandler(); };
    gpioSampler_ = std::jthread([this](std::stop_token st) { gpioHandler->Run(st); });

    // 24. Cycle monitor.
    cycleMonitor = std::make_unique<CycleMonitor>(
        log, g.MaxLifeCycleDuration,
        CycleMonitor::Hooks{[this] { return loop1Present(); }, [this]() -> Result<> {
            auto sent = helpDesk->Raise("emergency_cyclemonitor");
            if (!sent) return Fail(sent.error().text);
            return {};
        }});

    // 25-28. Devices of the lane's features.
    if (!startDevices()) return;

    // 29. Local API handlers.
    registerApiHandlers();

    // 30. Lock state.
    const std::string lockState = g.GateLockState;
    log.Info("Gate Lock State: " + lockState);
    flag.SetGateLockState(lockState);
    if (lane::GateLockFromText(lockState) == lane::GateLock::Locked) {
        flag.SetGatePosition(lane::GatePosition::Opening);
        gpioHandler->OpenGate();
    }

    // 31. Monitoring: resource records to the bridge.
    monitoring_->StartResourceReports();

    // 32. Serve the local API for the life of the program.
    log.Info("Web server listen on " + g.WebserverBaseUrl);
    if (auto served = apiServer->Listen(g.WebserverBaseUrl); !served) log.Error("Web server stopped: ", served.error().text);
}

}  // namespace virerud::control
