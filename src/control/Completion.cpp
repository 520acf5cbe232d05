// The two ends of every credential flow: a transaction that succeeded and the lane's reset,
// plus the display restart under memory pressure and the free-exit rule.

#include "control/Controller.hpp"

#include "display/ApiUI.hpp"
#include "control/Utilities.hpp"
#include "gpio/GpioHandler.hpp"
#include "lib/logger/GoFormat.hpp"
#include "platform/http/HttpClient.hpp"

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace virerud::control {

using namespace std::chrono_literals;
using lane::State;

namespace {
constexpr std::int64_t kMemoryLimitMb = 900;
}

void Controller::transactionSuccess() {
    tasks_.Start([this] { barrier_->Open(); });
    cycleMonitor->Stop("finish");
    tracking.ReportStep(lane::TrackingStep::TransactionDone);

    const backend::Gate g = gate();
    const bool exitGate = g.Type == "out";
    const lane::PaidVisit paid = flag.VisitSucceeded(exitGate);
    const lane::TransactionData& data = paid.data;
    const bool cardPaid = paid.route == lane::PaidBy::Card;
    const std::string duration = getDuration(data.InDate, data.OutDate, log);
    const std::string priceText = logger::Sprintf("Rp %d", data.Price);
    const std::string totalText = formatRupiah(data.Price + data.Fine);
    if (cardPaid) {
        log.Info("temp transaction success " + data.TransactionId);
    } else {
        log.Info("transaction success " + data.TransactionId);
    }
    if (exitGate && !g.STIDisable && onCardSessionSuccess) {
        tasks_.Start([this] { onCardSessionSuccess(); });
    }
    log.Info("transaction:  | " + data.LicensePlate + " | " + data.InDate + " | " + data.OutDate + " | " + priceText);
    flag.SetTransactionStatus(true);

    if (!exitGate) {
        (void)ui->GateIn({.message = "Selamat Datang",
                          .memberName = data.MemberName,
                          .licensePlate = data.LicensePlate,
                          .timeIn = data.InDate,
                          .image1 = data.LicensePlateImage,
                          .image2 = data.VehicleImage,
                          .image3 = data.FaceImage});
        playPrompt("./media/v2/selamat_datang.mp3");
    } else {
        const std::string balance =
            cardPaid && data.PaymentMethod == "Prepaid Card" ? formatRupiah(data.CardBalance) : std::string{};
        (void)ui->GateOut({.message = "Selamat Jalan",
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
        playPrompt("./media/v2/selamat_jalan.mp3");
    }
    flag.ResetCharge();
}

void Controller::playPrompt(const std::string& file) {
    if (!onPlayPrompt) return;
    tasks_.Start([this, file] { onPlayPrompt(file); });
}

void Controller::resetControl() {
    (void)ui->Standby();
    flag.ResetVisitRecord();
    stopQrisStatusPoll();
    flag.Reset();
    apiClient->SetTrackingCode("");
    if (signals_.Loop1() && cycleMonitor->IsRunning()) cycleMonitor->Stop("reset");
    log.Info("reset control.");
    if (isExitGate() && !gate().STIDisable && onCardSessionReset) onCardSessionReset();
    log.Info("UI memory check");
    restartUI();
}

// After the gate's delay with the lane empty, restarts the display when memory runs short and
// shows the idle screen 10 s later; one restart at a time.
void Controller::restartUI() {
    std::lock_guard lock(uiRestartMu_);
    if (uiRestart_.Pending()) {
        log.Warn("another restart UI process is running, skip this");
        return;
    }
    if (signals_.Loop1()) return;
    const std::int64_t delay = gate().RestartFeDelay;
    log.Infof("wait for %d seconds", delay);
    uiRestart_ = timers_.After(std::chrono::seconds(std::max<std::int64_t>(0, delay)), [this](std::stop_token) {
        if (signals_.Loop1()) return;
        if (!checkMemoryUsage(kMemoryLimitMb)) return;
        (void)ui->RestartUIService();
        log.Info("wait for 10 seconds");
        // Replaces this very timer, so a restart stays under way until the idle screen.
        std::lock_guard replacing(uiRestartMu_);
        uiRestart_ = timers_.After(10s, [this](std::stop_token) {
            if (signals_.Loop1()) return;
            log.Info("set UI to standby");
            (void)ui->Standby();
        });
    });
}

bool Controller::checkMemoryUsage(std::int64_t limitMb) {
    auto used = usedMemoryBytes();
    if (!used) {
        log.Errorf("Failed to get system memory usage: %v", used.error());
        return false;
    }
    const std::int64_t mb = static_cast<std::int64_t>(*used / 1'048'576);
    log.Infof("System used memory: %d MB", mb);
    if (mb <= limitMb) return false;
    log.Warnf("System memory usage too high: %d MB. Try to restart frontend system", mb);
    return true;
}

// Used memory as the system reports it: total minus available.
Result<std::uint64_t> Controller::usedMemoryBytes() {
    if (env_.usedMemory) return env_.usedMemory();
    std::ifstream in("/proc/meminfo");
    if (!in) return Fail("open /proc/meminfo: no such file or directory");
    std::uint64_t total = 0, available = 0;
    std::string key, unit;
    std::uint64_t value = 0;
    while (in >> key >> value) {
        std::getline(in, unit);
        if (key == "MemTotal:") total = value * 1024;
        else if (key == "MemAvailable:") available = value * 1024;
    }
    if (total == 0) return Fail("/proc/meminfo: no MemTotal");
    return total - std::min(total, available);
}

void Controller::exitIfFree(std::int64_t rate) {
    if (rate > 0) return;
    if (!flag.TryClaimGateOut()) {
        log.Error("gate out has taken by another process");
        return;
    }
    backend::GateOutRequest req;
    req.gateId = gate().GateID;
    flag.withVisit([&](lane::TransactionData& visit) {
        req.trxId = visit.TransactionId;
        req.plateNumber = visit.LicensePlate;
        req.date = visit.InDateLocal;
    });
    reportExitAndComplete(req);
}

// The caller has claimed the gate-out state; a refused report gives it back.
void Controller::reportExitAndComplete(const backend::GateOutRequest& req) {
    auto answer = apiClient->GateOut(req);
    if (!answer.ok()) {
        flag.SetGateOutState(State::Ready);
        return;
    }
    flag.withVisit([&](lane::TransactionData& visit) {
        visit.TransactionId = answer.value;
    });
    transactionSuccess();
    flag.SetGateOutState(State::Done);
}

bool Controller::checkInternetConnection() {
    http::HttpRequest req;
    req.url = env_.board.connectivityUrl;
    req.timeout = 5s;
    return plainHttp_->Perform(req).has_value();
}

}  // namespace virerud::control
