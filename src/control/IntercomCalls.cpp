// The intercom's place in the lane: its settings from the gate parameters, its sound devices
// from the board, the engine started with the lane, and the operator's call through the local
// API's signalling slot.

#include "global/Global.hpp"
#include "control/Controller.hpp"
#include "intercom/Intercom.hpp"

namespace virerud::control {

void Controller::startIntercom() {
    const backend::Gate g = gate();
    intercom::IntercomConfig settings;
    settings.SampleRate = static_cast<int>(g.SampleRate);
    settings.FrameSize = static_cast<int>(g.FrameSize);
    settings.Channels = static_cast<int>(g.ChannelsIntercom);
    settings.OpusWriteDuration = std::chrono::milliseconds(g.OpusWriteDuration);
    settings.InputGain = g.InputGain;
    settings.OutputGain = g.OutputGain;
    auto checked = intercom::CheckConfig(settings);
    if (!checked.warning.empty()) log.Warn(checked.warning);

    auto backend = devices_.IntercomAudio();
    if (!backend) {
        log.Error("Failed to initialize microphone: ", backend.error().message());
        return;
    }
    microphoneLog_.SetWriteFilesEnable(global::GlobalLogPath(), global::GlobalGateID());
    microphoneLog_.SetDefaultStyle();
    intercom::IntercomOptions options;
    options.enabled = [this] { return flag.GetIntercomState(); };
    options.backend = std::move(*backend);
    options.config = checked.config;
    options.stunHost = env_.board.stunHost;
    options.iceAddress = env_.board.iceAddress;
    intercom_ = std::make_unique<intercom::Intercom>(std::move(options), log, microphoneLog_);

    // With the intercom in the package: the microphone unit and the engine, for good.
    if (!flag.GetIntercomState()) return;
    if (auto ready = intercom_->InitializeMicrophone(); !ready)
        log.Error("Failed to initialize microphone: ", ready.error().message());
    if (auto started = intercom_->StartAudioEngine(); !started)
        log.Errorf("Failed to start audio engine: %v", started.error().message());
}

Result<std::string> Controller::intercomEventHandler(const std::string& sdp) {
    if (!intercom_) return Fail("intercom disabled");
    return intercom_->AcceptCall(sdp);
}

}  // namespace virerud::control
