#pragma once
// The intercom's audio engine: one microphone stream and one speaker stream open for the life of
// the process, each served by a thread of its own and paced by its own device (a blocking read,
// a blocking write), so capture and playback clocks that drift apart never hold each other up.
// Between calls the microphone is read and discarded and the speaker plays silence, so a call
// starts without opening devices. During a call microphone frames go to the call's sender
// through a small queue and the caller's decoded frames reach the speaker through another; both
// queues drop when full so the device threads never wait on the network.

#include "common/BoundedChannel.hpp"
#include "common/Result.hpp"
#include "intercom/ErrorReport.hpp"
#include "intercom/Gain.hpp"
#include "intercom/IntercomConfig.hpp"
#include "intercom/Pacer.hpp"
#include "intercom/PcmPool.hpp"
#include "intercom/Stream.hpp"
#include "lib/logger/LoggerSync.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace virerud::intercom {

struct EngineLoggers {
    logger::LoggerSync& engine;      // the engine's own lines
    logger::LoggerSync& microphone;  // stream open and close
};

class AudioEngine {
public:
    static constexpr std::size_t kMicQueue = 5;
    static constexpr std::size_t kSpeakerQueue = 10;
    // A speaker frame louder than this counts as the caller talking (for the ducking).
    static constexpr int kSpeakerActivePeak = 1000;

    // Opens both streams on `backend` (which must outlive the engine) and starts the loops.
    static Result<std::unique_ptr<AudioEngine>> Start(AudioBackend& backend, const IntercomConfig& config,
                                                      EngineLoggers logs);
    // Stops the loops and closes the streams.
    ~AudioEngine();
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    void SetCallActive(bool active) { isCallActive_.store(active); }
    bool CallActive() const { return isCallActive_.load(); }

    // The next microphone frame of the call, or nothing once `st` asks to stop. The caller hands
    // the buffer back to pool() when done with it.
    std::optional<PcmBuffer> ReceiveMicFrame(std::stop_token st) { return micBroadcast_.Receive(st); }
    // Queues a decoded frame for the speaker; a full queue drops it (back to the pool).
    bool FeedSpeaker(PcmBuffer&& frame);
    // Empties both queues into the pool (a call has ended).
    void DrainQueues();

    PcmPool& pool() { return pool_; }
    const IntercomConfig& config() const { return config_; }

    // The gain now applied to the microphone; starts at the configured input gain.
    float CurrentInputGain() const { return currentInputGain_.load(); }
    void SetCurrentInputGain(float g) { currentInputGain_.store(g); }
    AudioClock::time_point LastSpeakerActive() const {
        return AudioClock::time_point(AudioClock::duration(lastSpeakerActiveTime_.load()));
    }

private:
    AudioEngine(AudioBackend& backend, const IntercomConfig& config, EngineLoggers logs);
    Result<std::unique_ptr<Stream>> OpenStream(int in, int out);
    void MicLoop(std::stop_token st);
    void SpeakerLoop(std::stop_token st);
    // Reads one buffer; a failure waits out the retry delay (or the stop).
    void ServeMicrophone(std::stop_token st);
    // Writes one buffer; a failure waits a little before the next try (or the stop).
    void ServeSpeaker(std::stop_token st);
    Result<> WriteSpeakerData(std::span<const std::int16_t> frame);
    // Keeps a thread over a device that stopped blocking from spinning.
    Pacer SpinGuard() const;
    // Sleeps for `d` unless a stop is requested first.
    static void Pause(std::stop_token st, AudioClock::duration d);
    void Drain(BoundedChannel<PcmBuffer>& queue);

    AudioBackend& backend_;
    const IntercomConfig config_;
    EngineLoggers logs_;
    PcmPool pool_;
    BoundedChannel<PcmBuffer> micBroadcast_{kMicQueue};
    BoundedChannel<PcmBuffer> speakerFeed_{kSpeakerQueue};
    std::mutex openMutex_;  // the sound library opens one stream at a time
    // The microphone's stream and state belong to its thread, the speaker's to its own.
    std::unique_ptr<Stream> micStream_;
    PcmBuffer micFrame_;
    ErrorReport micErrors_;
    std::unique_ptr<Stream> speakerStream_;
    const PcmBuffer silence_;
    int speakerFailures_ = 0;

    std::atomic<bool> isCallActive_{false};
    std::atomic<float> currentInputGain_;
    std::atomic<AudioClock::rep> lastSpeakerActiveTime_{AudioClock::duration::min().count() / 2};
    // Warm-up: speaker writes failing since lastErrorTime_, reported at most every 10 s.
    std::atomic<AudioClock::rep> lastWarmupLog_{0};  // 0: none yet
    std::atomic<AudioClock::rep> lastErrorTime_{0};
    std::atomic<bool> inWarmup_{false};

    // Last: they end before the state they use.
    std::jthread micLoop_;
    std::jthread speakerLoop_;
};

}  // namespace virerud::intercom
