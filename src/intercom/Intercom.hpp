#pragma once
// The intercom: an operator's app posts a WebRTC offer, the lane answers with its own
// description (every candidate included, no trickle) and Opus audio flows both ways between
// the operator and the kiosk's microphone and speaker. One call at a time.

#include "common/Result.hpp"
#include "common/TaskGroup.hpp"
#include "intercom/AudioEngine.hpp"
#include "intercom/CallState.hpp"
#include "intercom/IntercomConfig.hpp"
#include "intercom/Stream.hpp"
#include "intercom/WebRtcPeer.hpp"
#include "lib/logger/LoggerSync.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace virerud::intercom {

struct IntercomOptions {
    std::function<bool()> enabled;          // the site's intercom feature switch
    std::unique_ptr<AudioBackend> backend;  // the sound devices, real or simulated
    IntercomConfig config;
    std::string stunHost;    // empty: no ICE server
    std::string iceAddress;  // empty: every interface
    std::chrono::milliseconds gatherLimit{5000};
    // A call answered but not connected by then is ended: the caller never took up the answer,
    // and without a connection there are no connectivity checks that could fail.
    std::chrono::milliseconds connectLimit{30000};
    // How long an error answer waits for the failed call to be cleaned up.
    std::chrono::milliseconds cleanupLimit{5000};
};

class Intercom {
public:
    // `log` takes the call's lines, `microphoneLog` the sound devices' lines.
    Intercom(IntercomOptions options, logger::LoggerSync& log, logger::LoggerSync& microphoneLog);
    // Ends a call still running and stops the engine.
    ~Intercom();
    Intercom(const Intercom&) = delete;
    Intercom& operator=(const Intercom&) = delete;

    // Prepares the sound library; "portaudio init error: %v" on failure.
    Result<> InitializeMicrophone();
    // Opens the streams and starts the engine, once; later calls succeed at once.
    Result<> StartAudioEngine();

    // Answers a base64 offer with a base64 answer once candidate gathering is done.
    Result<std::string> AcceptCall(std::string_view offerBase64);

    bool CallOngoing() { return state_.Ongoing(); }
    bool EngineRunning();
    // Ends the current call, if any (it is cleaned up in the background).
    void HangUp() { state_.RequestStop(); }

    struct Call;

private:
    Result<> SetupSession(const std::shared_ptr<Call>& call, const Offer& offer);
    PeerCallbacks CallbacksFor(const std::shared_ptr<Call>& call);
    void Watch(const std::shared_ptr<Call>& call);
    // Ends a call that failed before answering and waits (bounded) until it is cleaned up, so
    // the caller's retry is not refused as busy.
    void Abandon(const std::shared_ptr<Call>& call);

    IntercomOptions options_;
    logger::LoggerSync& log_;
    logger::LoggerSync& microphoneLog_;
    State state_;
    std::mutex engineMutex_;
    std::unique_ptr<AudioEngine> engine_;  // set once, under engineMutex_; lives until destruction
    AudioEngine* Engine();
    TaskGroup watchers_{TaskLimits{.name = "intercom-watch"}};
};

}  // namespace virerud::intercom
