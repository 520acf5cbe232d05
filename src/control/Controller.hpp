#pragma once
// The lane controller: owns every component and the lane's state, builds the area handlers and
// connects them to the sensors, the card session, the scanner and the local API.

#include "backend/ApiClient.hpp"
#include "backend/GateParameters.hpp"
#include "backend/LaneBackend.hpp"
#include "board/Board.hpp"
#include "board/Devices.hpp"
#include "server/ApiServer.hpp"
#include "common/TaskGroup.hpp"
#include "config/Config.hpp"
#include "lane/Lane.hpp"
#include "lane/Core.hpp"
#include "lane/LaneLoop.hpp"
#include "lane/Schedule.hpp"
#include "monitoring/LogRetention.hpp"
#include "lane/LifeCycleTracking.hpp"
#include "lane/Transaction.hpp"
#include "control/Alerts.hpp"
#include "control/AnswerWait.hpp"
#include "control/Barrier.hpp"
#include "control/CardCharges.hpp"
#include "control/CardSession.hpp"
#include "control/Completion.hpp"
#include "control/Entry.hpp"
#include "control/ExitPayment.hpp"
#include "control/Printing.hpp"
#include "control/Qris.hpp"
#include "control/RemoteCommands.hpp"
#include "control/HelpRequests.hpp"
#include "control/LaneDisplay.hpp"
#include "control/LanePrinter.hpp"
#include "control/LaneSignals.hpp"
#include "control/LaneState.hpp"
#include "control/LaneMonitoring.hpp"
#include "control/ServiceControl.hpp"
#include "display/ApiUI.hpp"
#include "gpio/GpioHandler.hpp"
#include "lib/logger/LoggerSync.hpp"
#include "payment/files/DeductIntents.hpp"
#include "platform/gpio/GpioBackend.hpp"
#include "platform/systemd/Notify.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace virerud::http { class HttpClient; }
namespace virerud::printer { class Printer; }
namespace virerud::audio { class Audio; }
namespace virerud::payment { class STI; struct StiOptions; struct DeductOutcome; struct CardError; }
namespace virerud::payment::files { class LogCSVService; struct SettlementData; }
namespace virerud::companion { class CompanionSocket; }
namespace virerud::updates { class Updates; }
namespace virerud::intercom { class Intercom; }
namespace virerud::server { class ApiServer; }
namespace virerud::qr { class Scanner; struct ScannerError; }

namespace virerud::control {

struct PropertyEffects;

// Components a lane can be handed instead of building its own; tests pass fakes here. Run
// builds the display, back-end and GPIO clients from the configuration whatever was given.
struct LaneParts {
    std::shared_ptr<LaneState> state;  // a fresh state when empty
    std::unique_ptr<display::ApiUI> display;
    std::unique_ptr<backend::ApiClient> backend;
    std::unique_ptr<gpio::GpioHandler> gpio;
    std::function<void(const std::string& file)> playPrompt;  // voice prompts once audio opens
};

// What the controller needs from the process around it; tests replace these.
struct ControllerEnvironment {
    CommandRunner execCommand;             // sudo/systemctl; posix_spawn by default
    std::function<void(int)> exit;         // ends the process; EndProcess by default
    board::Board board;                    // device backends and system paths
    std::function<Result<std::uint64_t>()> usedMemory;  // bytes; /proc/meminfo below the root by default
    LaneParts parts;
};

class Controller {
public:
    explicit Controller(ControllerEnvironment env = {});
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // The whole start-up, step by step; serves the local API until it stops. Returns when
    // start-up cannot go on or serving ends.
    void Run(const config::Config& cfg);

    // Ends the process the one deliberate way: relays low, a card charge under way finished
    // (for at most kChargeFinishLimit), then exit with the status. Callable from any thread.
    void End(int status);
    static constexpr std::chrono::seconds kChargeFinishLimit{30};

private:
    // Builds the lane's flows, one piece per area, and connects them.
    void wireHandlers();
    void buildHelpDesk();
    void buildBarrier();
    void buildAlerts();
    void buildQris();
    void buildCompletion();
    void buildExitPayment();
    void buildEntry();
    void buildRemoteCommands();
    // What the pieces' hooks forward to.
    void reportIndicator(const lane::IndicatorLights& lights);
    bool printerReady();
    void setCameraLoop(int loop, bool state);
    void spawnPlateCheck();
    void playPromptHere(const std::string& file);
    Result<std::string> firmwareUpdate(const std::string& url);
    Result<bool> isRollbackable();
    Result<server::RollbackVersions> rollback();
    void buildProcessEnd();
    void endProcess(int status);
    void buildMonitoring();
    void applyDisplayMode(const std::string& mode);
    Result<> sendResourceRecords(const nlohmann::json& records);
    bool checkInternetConnection();
    // Codes read by the QR scanner go to the entry or the exit; the scanner's loss and a broken
    // card-reader line call the operator and end the process.
    void qrHandler(const std::string& text);
    void qrScannerLost(const qr::ScannerError& error);
    void paymentSerialErrorHandler(const Error& err);
    // Start-up steps, in the order Run takes them.
    void startLogging(const config::Config& cfg);
    void initFlag();
    // Drives the previous run's relay pins low, first thing after the GPIO opens.
    void relaysLowAtStart();
    backend::ApiClientConfig backendClientSettings(const config::Config& cfg);
    bool fetchGateParameters(const config::Config& cfg);
    void startDisplay();
    lane::Co<> standbyUntilShown();
    lane::Co<> standbyAfterFailedUpdate();
    void startTracking(const config::Config& cfg);
    void startGpio();
    void applyLockState();
    void serveLocalApi();
    // Tells the service manager, at the watchdog's pace, that the lane still turns.
    // The lane's periodic duties (PeriodicDuties.cpp): one table, each row started at its step.
    enum class Duty { IndicatorReport, DisplayMode, ResourceReport, LogRetention, WatchdogPing };
    std::optional<lane::PeriodicDuty> periodicDuty(Duty duty);
    void startDuty(Duty duty);
    // Prunes the log folders at start and once a day.
    void startLogRetention(const config::Config& cfg);
    bool startDevices();
    void startPrinter();
    bool startVoicePrompts();
    bool startCardReader();
    payment::StiOptions readerSessionOptions();
    void startQrScanner();
    void startFailedTransactionFile();
    // The local API serves the remote commands.
    void registerApiHandlers();
    // A property update's effects on the components, once the gate parameters are written.
    void pushPropertyEffects(const PropertyEffects& effects);
    // Start-up's update check and services; false when the process is to end for a new release.
    bool startUpdates(const config::Config& cfg);
    void startCompanionService();
    // The intercom: engine at start, an operator's offer answered through the local API.
    void startIntercom();
    Result<std::string> intercomEventHandler(const std::string& sdp);
    void showAlert(const std::string& message, const std::string& code, const std::string& icon);
    void applyFeatures(const config::Config& cfg);
    // The display's advertising from the gate's settings, before its first screen is sent again.
    void refreshAdsConfig();
    void logSettings();
    lane::Co<> startNewCycle();
    lane::Co<> ticketButton(std::function<void()> ended);
    backend::Gate gate() const { return params.gate(); }
    bool isExitGate() const { return gate().Kind() == backend::LaneKind::Exit; }
    void playPrompt(const std::string& file);

    ControllerEnvironment env_;
    std::function<void(int)> processEnd_;  // the environment's own end, after the relays and charges
    // The board's devices, each opened at its step of the start-up.
    board::Devices devices_;
    bool cardReaderQuietFraming_ = false;  // config.yaml card_reader_framing: quiet

    // The lane's state, shared by every handler.
    logger::LoggerSync log{"CONTROL", true};
    std::shared_ptr<LaneState> state_;
    lane::Lane& flag;
    backend::GateParameters& params;
    lane::LifeCycleTracking tracking;
    // The lane's loop: the sensors' edges, the barrier's commands and watchdogs, relay pulse ends.
    // Before every component whose timers it holds; its thread stops first of all (~Controller).
    lane::LaneLoop loop_;
    lane::Schedule schedule_{loop_, [this](std::function<void()> job) { return io_.TryStart(std::move(job)); }};
    // The flows' view of the loop and the I/O workers: where they run, wait and pause.
    lane::Core core_{loop_, offload()};
    std::unique_ptr<backend::ApiClient> apiClient;
    backend::ClientLaneBackend<backend::ApiClient> laneBackend_{apiClient};  // the flows' back end
    std::unique_ptr<server::ApiServer> apiServer;
    std::unique_ptr<display::ApiUI> ui;
    QueuedLaneDisplay display_{ui};
    AnswerWaits answerWaits_{loop_, display_, [this] { return serverTimeoutTime.load(); }};
    std::unique_ptr<gpio::GpioHandler> gpioHandler;
    GpioLaneSignals signals_{gpioHandler};
    monitoring::LogRetention logLimits_;
    std::string logInUse_;  // the day the loggers' files are named by
    std::unique_ptr<HelpDesk> helpDesk;
    std::unique_ptr<Barrier> barrier_;
    std::unique_ptr<Alerts> alerts_;
    std::unique_ptr<Completion> completion_;
    std::unique_ptr<CardCharges> charges_;
    std::unique_ptr<Qris> qris_;
    std::unique_ptr<ExitPayment> exitPayment_;
    std::unique_ptr<Printing> printing_;
    std::unique_ptr<Entry> entry_;
    std::unique_ptr<RemoteCommands> remote_;
    std::atomic<std::int64_t> serverTimeoutTime{0};

    // Hooks of components that a lane may run without (voice prompts, the card session).
    std::function<void(const std::string& file)> onPlayPrompt;
    std::function<bool()> printerConnected;

    std::unique_ptr<http::HttpClient> plainHttp_;  // connectivity checks
    platform::systemd::Notifier notifier_ = platform::systemd::Notifier::FromEnvironment();
    std::jthread gpioSampler_;
    std::unique_ptr<printer::Printer> printer_;
    std::unique_ptr<LanePrinter> lanePrinter_;  // the flows' printer: printer_
    std::unique_ptr<audio::Audio> audio_;
    std::unique_ptr<payment::STI> sti_;
    // The card session as the flows steer it; does nothing without a session or while the gate's
    // card payment is switched off.
    StiCardSession cardSession_{sti_, [this] { return !gate().STIDisable; }};
    std::unique_ptr<payment::files::LogCSVService> logCSVService_;
    std::unique_ptr<companion::CompanionSocket> companion_;
    std::unique_ptr<LaneMonitoring> monitoring_;
    std::unique_ptr<qr::Scanner> qrScanner_;
    std::jthread qrReader_;  // after the scanner: stops reading before the scanner goes
    std::unique_ptr<updates::Updates> updates_;
    logger::LoggerSync microphoneLog_{"MICROPHONE", true};
    std::unique_ptr<intercom::Intercom> intercom_;  // after its logger: a call's last lines go there
    // Last: handler tasks end before the state above goes.
    // Flows' and prompts' work; bounded, every caller says what a refusal costs. Safety and money
    // steps are not sent here.
    TaskGroup tasks_{TaskLimits{.workers = 16, .name = "lane-task", .queueLimit = 32}};
    // What the loop's steps hand off because it waits on a peer: bounded, a full queue refuses.
    TaskGroup io_{TaskLimits{.workers = 8, .name = "lane-io", .queueLimit = 32}};
    lane::Offload offload() {
        return [this](std::function<void()> job) { return io_.TryStart(std::move(job)); };
    }
};

}  // namespace virerud::control
