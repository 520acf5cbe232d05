#include "intercom/Intercom.hpp"

#include "intercom/Base64.hpp"
#include "intercom/Offer.hpp"
#include "intercom/RemotePlayer.hpp"
#include "intercom/Sender.hpp"

#include <condition_variable>
#include <vector>

namespace virerud::intercom {

// One call: its own stop source (so a late event of an earlier call can only end that call),
// its peer, sender and players, and what the watcher waits for.
struct Intercom::Call {
    std::stop_source stop;
    std::mutex mutex;
    std::condition_variable_any changed;
    bool connected = false;
    bool cleanedUp = false;
    bool watched = false;
    bool answering = false;  // AcceptCall still uses the peer: the watcher must not free it yet
    std::unique_ptr<WebRtcPeer> peer;
    std::unique_ptr<Sender> sender;
    std::vector<std::shared_ptr<RemotePlayer>> players;

    // Only asks for the end, so peer callbacks can call it; freeing the session is left to Watch
    // or Abandon.
    void End() { stop.request_stop(); }
};

namespace {

// Applied to ICE states and peer connection states alike.
bool EndsCall(std::string_view state) { return state == "disconnected" || state == "failed" || state == "closed"; }

}  // namespace

Intercom::Intercom(IntercomOptions options, logger::LoggerSync& log, logger::LoggerSync& microphoneLog)
    : options_(std::move(options)), log_(log), microphoneLog_(microphoneLog) {}

Intercom::~Intercom() {
    // The order matters: the stop wakes the watcher, and the join lets it finish its cleanup,
    // which still uses the engine. Only then may the engine go.
    state_.RequestStop();
    watchers_.StopAndJoin();
    std::lock_guard lock(engineMutex_);
    engine_.reset();
}

Result<> Intercom::InitializeMicrophone() {
    if (auto ready = options_.backend->Initialize(); !ready)
        return Fail(logger::Sprintf("portaudio init error: %v", ready.error().message()));
    microphoneLog_.Info("Microphone Initialized");
    return {};
}

Result<> Intercom::StartAudioEngine() {
    if (!options_.enabled()) return Fail("intercom disabled");
    std::lock_guard lock(engineMutex_);
    // Repeated calls succeed without opening the devices twice. AcceptCall relies on this, and so
    // gets another try at an engine that failed to start earlier.
    if (engine_) return {};
    auto engine = AudioEngine::Start(*options_.backend, options_.config, {log_, microphoneLog_});
    if (!engine) return std::unexpected(engine.error());
    engine_ = std::move(*engine);
    return {};
}

AudioEngine* Intercom::Engine() {
    std::lock_guard lock(engineMutex_);
    // The pointer remains usable after the lock is released because engine_, once set, is kept
    // until the destructor has joined the watchers.
    return engine_.get();
}

bool Intercom::EngineRunning() { return Engine() != nullptr; }

Result<std::string> Intercom::AcceptCall(std::string_view offerBase64) {
    if (!options_.enabled()) return Fail("intercom disabled");
    if (auto started = StartAudioEngine(); !started) return std::unexpected(started.error());

    auto call = std::make_shared<Call>();
    if (!state_.TryStart([weak = std::weak_ptr<Call>(call)] {
            if (auto c = weak.lock()) c->End();
        }))
        return Fail("client busy");

    auto decoded = DecodeBase64(offerBase64);
    if (!decoded) {
        log_.Errorf("Failed to decode offer base64: %v", decoded.error().message());
        Abandon(call);
        return Fail(logger::Sprintf("failed to decode offer base64: %v", decoded.error().message()));
    }
    log_.Infof("Received Offer SDP (len: %d)", decoded->size());

    if (auto ready = SetupSession(call, ReadOffer(std::move(*decoded))); !ready) {
        Abandon(call);
        return std::unexpected(ready.error());
    }
    Engine()->SetCallActive(true);
    {
        std::lock_guard lock(call->mutex);
        call->watched = true;
        call->answering = true;
    }
    watchers_.Start([this, call] { Watch(call); });

    auto answer = call->peer->Answer(call->stop.get_token());
    {
        std::lock_guard lock(call->mutex);
        call->answering = false;
    }
    call->changed.notify_all();
    if (!answer) {
        const std::string& why = answer.error().message;
        std::string text;
        switch (answer.error().step) {
            case AnswerStep::SetRemote:
                log_.Errorf("SetRemoteDescription failed: %v", why);
                text = logger::Sprintf("set remote desc failed: %v", why);
                break;
            case AnswerStep::CreateAnswer: text = logger::Sprintf("create answer failed: %v", why); break;
            case AnswerStep::SetLocal: text = logger::Sprintf("set local desc failed: %v", why); break;
            case AnswerStep::Gather: text = logger::Sprintf("ice gathering failed: %v", why); break;
        }
        Abandon(call);
        return Fail(text);
    }
    log_.Infof("Generated Answer SDP (len: %d)", answer->size());
    return EncodeBase64(*answer);
}

Result<> Intercom::SetupSession(const std::shared_ptr<Call>& call, const Offer& offer) {
    // Needs a running engine; AcceptCall has made sure of that.
    AudioEngine& engine = *Engine();
    auto encoder = createOpusEncoder(engine.config());
    if (!encoder) return std::unexpected(encoder.error());
    PeerSettings settings;
    settings.stunHost = options_.stunHost;
    settings.iceAddress = options_.iceAddress;
    settings.channels = engine.config().Channels;
    settings.gatherLimit = options_.gatherLimit;
    auto peer = WebRtcPeer::Create(settings, offer, CallbacksFor(call));
    if (!peer) return std::unexpected(peer.error());
    call->peer = std::move(*peer);
    // Valid only as long as call->peer, so the sender must be reset before the peer wherever a
    // call is taken apart.
    WebRtcPeer* raw = call->peer.get();
    call->sender = std::make_unique<Sender>(
        engine, std::move(*encoder),
        [raw](std::span<const std::uint8_t> packet, std::chrono::nanoseconds d) { raw->Send(packet, d); }, log_);
    return {};
}

PeerCallbacks Intercom::CallbacksFor(const std::shared_ptr<Call>& call) {
    std::weak_ptr<Call> weak = call;
    PeerCallbacks cb;
    cb.onIceState = [this, weak](std::string_view state) {
        log_.Infof("ICE state: %s", state);
        if (EndsCall(state))
            if (auto c = weak.lock()) c->End();
    };
    cb.onConnectionState = [this, weak](std::string_view state) {
        log_.Infof("PeerConnection state: %s", state);
        auto c = weak.lock();
        if (!c) return;
        if (state == "connected") {
            std::lock_guard lock(c->mutex);
            c->connected = true;
            c->changed.notify_all();
        }
        if (EndsCall(state)) c->End();
    };
    cb.onEnded = [this, weak](std::string_view why) {
        auto c = weak.lock();
        if (!c || c->stop.stop_requested()) return;
        log_.Infof("Intercom peer gone: %s", why);
        c->End();
    };
    cb.onTrackError = [this](std::string_view why) { log_.Errorf("error reading rtp: %v", why); };
    cb.onOpusTrack = [this, weak]() -> OpusPacketSink {
        auto c = weak.lock();
        AudioEngine* engine = Engine();
        if (!c || !engine) return {};
        std::shared_ptr<RemotePlayer> player = RemotePlayer::Create(*engine, log_);
        if (!player) return {};
        {
            std::lock_guard lock(c->mutex);
            c->players.push_back(player);
        }
        return [player](std::span<const std::uint8_t> payload) { player->OnPacket(payload); };
    };
    return cb;
}

void Intercom::Watch(const std::shared_ptr<Call>& call) {
    {
        std::unique_lock lock(call->mutex);
        const bool ended = call->changed.wait_for(lock, call->stop.get_token(), options_.connectLimit,
                                                  [&] { return call->connected; });
        if (!ended && !call->stop.stop_requested()) {
            log_.Warnf("Intercom call not connected within %d s, ending it",
                       std::chrono::duration_cast<std::chrono::seconds>(options_.connectLimit).count());
            call->stop.request_stop();
        }
        // Connected: the call lasts until its connection ends, however quiet the caller is.
        call->changed.wait(lock, call->stop.get_token(), [] { return false; });
        // An answer still being made stops at the call's end; wait for it to let go of the peer.
        call->changed.wait(lock, [&] { return !call->answering; });
    }
    log_.Info("Intercom context done, cleaning up incoming session");
    AudioEngine* engine = Engine();
    engine->SetCallActive(false);
    engine->DrainQueues();
    call->sender.reset();
    call->peer.reset();
    std::vector<std::shared_ptr<RemotePlayer>> players;
    {
        std::lock_guard lock(call->mutex);
        players.swap(call->players);
    }
    for (auto& p : players) p->Stop();
    engine->DrainQueues();
    state_.Reset();
    {
        std::lock_guard lock(call->mutex);
        call->cleanedUp = true;
    }
    call->changed.notify_all();
}

void Intercom::Abandon(const std::shared_ptr<Call>& call) {
    call->End();
    std::unique_lock lock(call->mutex);
    // No watcher exists yet, so this thread alone owns the session and frees it here, sender
    // before peer.
    if (!call->watched) {
        lock.unlock();
        call->sender.reset();
        call->peer.reset();
        state_.Reset();
        return;
    }
    // The watcher does the cleanup. Waiting for it lets the caller try again without meeting
    // "client busy", but for no longer than cleanupLimit.
    call->changed.wait_for(lock, options_.cleanupLimit, [&] { return call->cleanedUp; });
}

}  // namespace virerud::intercom
