// Decides when the exit's QRIS code is fetched and how it is shown on the payment screen, and
// how long the back end is asked whether the visit's QRIS was paid.

#include "control/Qris.hpp"

#include "control/LaneState.hpp"
#include "control/Utilities.hpp"
#include "lib/logger/GoFormat.hpp"

#include <optional>

namespace virerud::control {

using namespace std::chrono_literals;
using lane::State;
using logger::Sprintf;

Qris::Qris(logger::LoggerSync& log, LaneState& lane, LaneSignals& signals, LaneDisplay& display, lane::Core& core,
           Hooks hooks)
    : log_(log), lane_(lane), signals_(signals), display_(display), core_(core), loop_(core.loop()),
      offload_(core.io()), hooks_(std::move(hooks)) {}

void Qris::GenerateIfMissing(const PaymentScreen& screen) {
    if (screen.qrisMissing) GenerateAside(false);
}

void Qris::GenerateAside(bool eWallet) {
    if (!core_.Spawn(Generate(eWallet))) log_.Error("lane loop queue full, QRIS code not generated");
}

lane::Co<> Qris::Generate(bool eWallet) {
    const backend::Gate g = lane_.params.gate();
    // The code is for the visit at the lane when the first attempt starts; one generated after
    // the lane was reset belongs to nobody now there and is neither kept nor shown.
    std::optional<std::uint64_t> visit;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        struct Attempt {
            bool exitTaken = false;
            std::uint64_t visit = 0;
            std::string trxId, outDate;
        };
        const Attempt a = lane_.flag.with([](const lane::LaneData& d) {
            return Attempt{d.progress.gateOutState != State::Ready, d.visitCount, d.visit.gate.TransactionId,
                           d.visit.gate.OutDate};
        });
        if (a.exitTaken) {
            log_.Warn("generate QRIS stopped. gate out has taken by another process");
            co_return;
        }
        if (!signals_.Loop1()) {
            log_.Warn("generate QRIS stopped. loop 1 is not active");
            co_return;
        }
        if (visit && *visit != a.visit) {
            log_.Warn("generate QRIS stopped. the lane was reset meanwhile");
            co_return;
        }
        visit = a.visit;
        // The attempt's values stay in this frame while the worker reads them.
        auto answer = co_await core_.Io([this, &a, &g] { return hooks_.generate(a.trxId, g.GateID, a.outDate); });
        auto content = answer.value_or(std::unexpected(backend::BackendError::NoAnswer("lane I/O queue full", false)));
        if (!answer) log_.Error("lane I/O queue full, QRIS attempt not sent");
        if (content) {
            const bool kept = lane_.flag.with([&](lane::LaneData& d) {
                if (d.visitCount != *visit) return false;
                d.visit.gate.QRIS = *content;
                d.visit.charge.QRIS = *content;
                return true;
            });
            if (!kept) {
                log_.Warn("generated QRIS dropped: the lane was reset meanwhile");
                co_return;
            }
            showResult(*content, kQrisReady, eWallet);
            co_return;
        }
        if (attempt < 5) co_await core_.Sleep(500ms);
    }
    if (visit && lane_.flag.Visit() != *visit) {
        log_.Warn("generate QRIS stopped. the lane was reset meanwhile");
        co_return;
    }
    log_.Error("failed generate QRIS for 5x attempts");
    showResult("unavailable", "QRIS Tidak tersedia", eWallet);
}

void Qris::showResult(const std::string& content, const std::string& caption, bool eWallet) {
    const lane::TransactionData d = lane_.flag.VisitSnapshot();
    PaymentScreen s = MakePaymentScreen(d, log_);
    s.qris = content;
    s.qrisMessage = caption;
    if (eWallet) {
        (void)display_.Payment(PaymentValuesOf(
            Sprintf("Saldo %s Anda tidak cukup\nSaldo Anda tersisa %s", d.EWalletType, formatRupiah(d.EWalletBalance)), s));
    } else {
        (void)display_.PaymentQris(PaymentValuesOf(kCardOrQrisMessage, s));
    }
}

void Qris::ShowRateScreen(const std::string& message) {
    const PaymentScreen s = MakePaymentScreen(lane_.flag.VisitSnapshot(), log_);
    GenerateIfMissing(s);
    (void)display_.Payment(PaymentValuesOf(message, s));
}

void Qris::StartStatusPoll(const std::string& trxId) {
    std::int64_t period = lane_.params.gate().VirerudDelayCheckXendit;
    if (period <= 0) period = 30;  // a ticker needs a positive period
    std::lock_guard lock(pollMu_);
    if (poll_.Pending()) {
        log_.Info("Stopping previous checker");
        poll_.Cancel();
        log_.Info("Xendit checker stopped");
    }
    const std::uint64_t run = ++pollRun_;
    const std::chrono::seconds every(period);
    poll_ = loop_.Every(every, [this, trxId, run] { pollTick(trxId, run); }, every);
}

// On the loop: hands one check to the I/O workers, unless the last one is still waiting.
void Qris::pollTick(const std::string& trxId, std::uint64_t run) {
    {
        std::lock_guard lock(pollMu_);
        if (run != pollRun_ || checking_ == run) return;
        checking_ = run;
    }
    const bool taken = offload_([this, trxId, run] {
        const bool goOn = pollStatus(trxId);
        std::lock_guard lock(pollMu_);
        if (checking_ == run) checking_ = 0;
        // A poll cancelled or replaced meanwhile is reported by whoever did it.
        if (goOn || run != pollRun_) return;
        poll_.Cancel();
        ++pollRun_;
        log_.Info("Xendit checker stopped");
    });
    if (taken) return;
    std::lock_guard lock(pollMu_);
    if (checking_ == run) checking_ = 0;
    log_.Error("lane I/O queue full, Xendit check skipped");
}

// One status check; false when the poll is over.
bool Qris::pollStatus(const std::string& trxId) {
    const lane::GatePosition position = lane_.flag.GetGatePosition();
    const bool paid = hooks_.cardPaid();
    if (position == lane::GatePosition::Opening || position == lane::GatePosition::Opened || paid) {
        log_.Infof("Stop checker, condition met: gate=%s, stiPaid=%v", lane::GatePositionText(position), paid);
        return false;
    }
    auto status = hooks_.paymentStatus(trxId);
    if (status.error) {
        log_.Infof("Xendit check error: %v", *status.error);
    } else if (status.value == 200) {
        log_.Info("Xendit status PAID, stopping checker");
        if (hooks_.paid) hooks_.paid(trxId);
        return false;
    } else if (status.value == 404) {
        log_.Info("Status PAID from Webhook, stopping checker");
        if (hooks_.paid) hooks_.paid(trxId);
        return false;
    } else {
        log_.Infof("Xendit checker continue, status code: %d", status.value);
    }
    return true;
}

void Qris::StopStatusPoll() {
    std::lock_guard lock(pollMu_);
    if (!poll_.Pending()) return;
    poll_.Cancel();
    ++pollRun_;
    log_.Info("Xendit checker stopped");
}

}  // namespace virerud::control
