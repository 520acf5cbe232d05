// The lane's devices that depend on its features: printer ids, voice prompts and (at exit
// gates) the card reader.

#include "control/Controller.hpp"

#include "api/ui/ApiUI.hpp"
#include "audio/Audio.hpp"
#include "printer/Printer.hpp"

#include <thread>

namespace virerud::control {

using namespace std::chrono_literals;

bool Controller::startDevices() {
    // 22. Printer ids.
    const api::Pinout p = params.pinout();
    printer_->SetVID(static_cast<std::uint16_t>(p.PrinterVID));
    printer_->SetPID(static_cast<std::uint16_t>(p.PrinterPID));
    printerConnected = [this] { return printer_->CheckConnection(); };

    // 25. Voice prompts.
    if (flag.GetSpeakerState()) {
        audio_ = std::make_unique<audio::Audio>();
        auto ready = audio_->Initialize([this](const std::string& message, const std::string& code, const std::string& icon) {
            return ui->Alert(message, code, icon);
        });
        if (!ready) {
            const std::string type = "emergency_speakerdisconnected";
            if (!helpDesk->Raise(type)) {
                log.Errorf("Help sent. ask type: %s", type);
                return false;
            }
            log.Infof("Help sent. ask type: %s success", type);
        } else {
            onPlayPrompt = [this](const std::string& file) { audio_->Run(file); };
        }
    }
    return true;
}

}  // namespace virerud::control
