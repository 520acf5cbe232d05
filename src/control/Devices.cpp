// The lane's devices that depend on its features, as the board opens them: printer ids, voice
// prompts, the intercom, the QR scanner and (at exit gates) the card reader.

#include "control/Controller.hpp"

#include "display/ApiUI.hpp"
#include "audio/Audio.hpp"
#include "companion/CompanionSocket.hpp"
#include "global/Global.hpp"
#include "icons/Icons.hpp"
#include "payment/STI.hpp"
#include "payment/files/LogCSVService.hpp"
#include "printer/Printer.hpp"

namespace virerud::control {

payment::StiOptions Controller::readerSessionOptions() {
    payment::StiOptions options;
    options.reader.lengthFraming = !cardReaderQuietFraming_;
    options.lastTransactionPath = std::string(payment::kLastTransactionFile);
    options.openReader = devices_.CardLine();
    // The lane's idle workers show the session's alerts too.
    options.alertTasks = &tasks_;
    return options;
}

bool Controller::startDevices() {
    startPrinter();
    if (!startVoicePrompts()) return false;
    // Its settings always (a call asks for them), its devices with the feature.
    startIntercom();
    if (flag.GetQRScannerState()) startQrScanner();
    return startCardReader();
}

void Controller::startPrinter() {
    const backend::Pinout p = params.pinout();
    printer_->SetVID(static_cast<std::uint16_t>(p.PrinterVID));
    printer_->SetPID(static_cast<std::uint16_t>(p.PrinterPID));
    printerConnected = [this] { return printer_->CheckConnection(); };
}

// False when start-up is to end: no speaker and no help request could be sent about it.
bool Controller::startVoicePrompts() {
    if (flag.GetSpeakerState()) {
        audio_ = devices_.Speaker();
        auto ready = audio_->Initialize([this](const std::string& message, const std::string& code, const std::string& icon) {
            return ui->Alert(message, code, icon);
        });
        if (!ready && !helpDesk->RaiseDeviceAlarm("emergency_speakerdisconnected")) return false;
        // Without a sound card every prompt still goes to the player, which logs it as skipped.
        onPlayPrompt = [this](const std::string& file) { audio_->Run(file); };
    }
    return true;
}

// At exit gates with card payment. False when start-up is to end: the reader cannot be opened.
bool Controller::startCardReader() {
    const backend::Pinout p = params.pinout();
    const backend::Gate g = gate();
    if (g.Kind() == backend::LaneKind::Exit && !g.STIDisable && flag.GetEmoneyScannerState()) {
        auto session = payment::STI::Initialize(
            p.STIKey, p.STIPort, [this](const Error& e) { paymentSerialErrorHandler(e); },
            // Asked on the loop, which owns the visit; a loop that does not answer reads nothing.
            [this] { return core_.Call([this] { return flag.GetIsLprDetected(); }).value_or(false); },
            [this](const std::string& message, const std::string& code, const std::string& icon) {
                return ui->Alert(message, code, icon);
            },
            payment::StiIcons{icons::ScannerTidakTerhubung(), icons::PembayaranQRIS()}, readerSessionOptions());
        if (!session) {
            if (!helpDesk->RaiseDeviceAlarm("emergency_emoneyscannerdisconnected")) return false;
            env_.exit(1);
            return false;
        }
        sti_ = std::move(*session);
        sti_->SetLoopReader([this] { return signals_.Loop1(); });
        // The session's next poll waits for each handler: a card is read, or a charge's outcome
        // dealt with, once.
        sti_->SetReadcardCallback([this](const std::string& type, const std::string& number, std::uint32_t balance) {
            (void)core_.Run(exitPayment_->CardRead(type, number, balance));
        });
        sti_->SetDeductCallback([this](const payment::DeductOutcome& outcome) {
            charges_->HandleOutcome([&] { return exitPayment_->CardCharged(outcome); });
        });
        // Without an answer from the loop the visit counts as completed: no poll now.
        sti_->SetReadTransactionStatus(
            [this] { return core_.Call([this] { return flag.GetTransactionStatus(); }).value_or(true); });
        {
            // Read from the session before taking the lane's lock: the reader's task takes the
            // two locks the other way round (the session's, then the lane's for the LPR flag).
            std::string tid = sti_->GetTID(), mid = sti_->GetMID();
            flag.with([&](lane::LaneData& d) {
                d.visit.gate.TID = std::move(tid);
                d.visit.gate.MID = std::move(mid);
            });
        }
        sti_->SetTempTransaction([this] { return charges_->AmountToCharge(); });
        sti_->SetDeductIntent([this](const std::string& type, const std::string& number, std::uint32_t amount,
                                     std::chrono::system_clock::time_point requested,
                                     const payment::ChargeLookup& lookup) {
            return charges_->OpenIntent(type, number, amount, requested, lookup);
        });
        // A charge a crash may have interrupted is settled before the first poll.
        charges_->Reconcile([this](const std::string& card, std::uint32_t amount,
                                   std::chrono::system_clock::time_point since) {
            return sti_->FindCharge(card, amount, since);
        });
        sti_->Start();
    }
    return true;
}

// The failed-transaction file, shared with the companion service.
void Controller::startFailedTransactionFile() {
    const std::string path(payment::files::kFailedTransactionFile);
    auto shared = std::shared_ptr<logger::LoggerSync>(&log, [](logger::LoggerSync*) {});
    logCSVService_ = std::make_unique<payment::files::LogCSVService>(path, shared);
    (void)logCSVService_->RepairTornTail();
    charges_->RepairSettlementFile();
    if (!companion_) companion_ = devices_.CompanionSocket(log);
    charges_->UseFiles(std::make_unique<payment::files::DeductIntents>(std::string(payment::files::kDeductIntentFile)),
                       *logCSVService_, *companion_);
}

}  // namespace virerud::control
