/*
 * Runs one capture stream and one playback stream, each served by its own thread. Captured frames
 * are copied into pooled buffers and queued in micBroadcast_ while a call is active, and discarded
 * otherwise; the playback thread writes frames from speakerFeed_, or silence when it has none.
 * Buffers return to pool_ once played, refused by a queue or drained. A device that keeps failing
 * is closed and reopened from its own thread, and the destructor joins both threads before it
 * touches queues or streams.
 */
#include "intercom/AudioEngine.hpp"
#include "common/ThreadName.hpp"
#include "intercom/Pacer.hpp"

#include <condition_variable>

namespace virerud::intercom {
namespace {

using namespace std::chrono_literals;

constexpr auto kMicRetryDelay = 100ms;
constexpr auto kSpeakerRetryDelay = 10ms;
constexpr auto kWarmupLogInterval = 10s;
constexpr auto kWarmupSettled = 1s;
// Failing this long in a row, a device is closed and opened again (it may have been replugged).
constexpr int kMicFailuresBeforeReopen = 20;
// With a 10 ms pause after each failure this is at least 2 s, the same span as the microphone's 20
// failures at 100 ms.
constexpr int kSpeakerFailuresBeforeReopen = 200;
// A device that stops blocking (a null sink, one that lost its clock) would make its thread spin.
// Each thread is held to twice real time, which no working device comes near, with room for a
// device buffer filled at once.
constexpr int kSpinGuardSpeedUp = 2;
constexpr int kSpinGuardLead = 16;

AudioClock::rep Ticks(AudioClock::time_point t) { return t.time_since_epoch().count(); }

// A stream that logs its closing on the microphone unit's logger.
class LoggedStream final : public Stream {
public:
    LoggedStream(std::unique_ptr<Stream> inner, logger::LoggerSync& log) : inner_(std::move(inner)), log_(log) {}
    // The body runs before inner_ is destroyed, so the line appears just ahead of the real close.
    ~LoggedStream() override { log_.Info("Audio stream closing"); }
    Result<> Read(std::span<std::int16_t> samples) override { return inner_->Read(samples); }
    Result<> Write(std::span<const std::int16_t> samples) override { return inner_->Write(samples); }

private:
    std::unique_ptr<Stream> inner_;
    logger::LoggerSync& log_;
};

}  // namespace

AudioEngine::AudioEngine(AudioBackend& backend, const IntercomConfig& config, EngineLoggers logs)
    : backend_(backend),
      config_(config),
      logs_(logs),
      pool_(static_cast<int>(config.BufferSamples())),
      micFrame_(config.BufferSamples()),
      silence_(config.BufferSamples(), 0),
      currentInputGain_(config.InputGain) {}

// Passing 0 for one direction gives a one-way stream. The mutex is needed because both device
// threads may reopen at the same moment.
Result<std::unique_ptr<Stream>> AudioEngine::OpenStream(int in, int out) {
    std::lock_guard lock(openMutex_);
    auto stream = backend_.Open({in, out, config_.FrameSize, config_.SampleRate});
    if (!stream) return std::unexpected(stream.error());
    logs_.microphone.Infof("Audio stream opened: %d in, %d out, %.0f Hz, %d frames", in, out,
                           double(config_.SampleRate), config_.FrameSize);
    return std::make_unique<LoggedStream>(std::move(*stream), logs_.microphone);
}

// Both streams must open before either thread starts, so a failure here returns with nothing to
// join, and the threads find their streams already in place.
Result<std::unique_ptr<AudioEngine>> AudioEngine::Start(AudioBackend& backend, const IntercomConfig& config,
                                                        EngineLoggers logs) {
    std::unique_ptr<AudioEngine> engine(new AudioEngine(backend, config, logs));
    logs.engine.Info("Starting Persistent Audio Engine (Separate Streams)...");
    auto mic = engine->OpenStream(config.Channels, 0);
    if (!mic) return Fail(logger::Sprintf("failed to open mic stream: %v", mic.error().message()));
    auto speaker = engine->OpenStream(0, config.Channels);
    if (!speaker) return Fail(logger::Sprintf("failed to open speaker stream: %v", speaker.error().message()));
    engine->micStream_ = std::move(*mic);
    engine->speakerStream_ = std::move(*speaker);
    logs.engine.Info("Audio Engine IO Loop Started");
    // The threads keep a plain pointer: the engine lives on the heap, so returning the unique_ptr
    // does not move it, and its destructor joins them.
    AudioEngine* self = engine.get();
    self->micLoop_ = std::jthread([self](std::stop_token st) {
        NameThisThread("audio-mic");
        self->MicLoop(st);
    });
    self->speakerLoop_ = std::jthread([self](std::stop_token st) {
        NameThisThread("audio-speaker");
        self->SpeakerLoop(st);
    });
    return engine;
}

AudioEngine::~AudioEngine() {
    // Both stops are requested before the first join, so the two loops wind down together. Queues
    // and streams follow only after the joins, since the loops use the streams without a lock.
    micLoop_.request_stop();
    speakerLoop_.request_stop();
    if (micLoop_.joinable()) micLoop_.join();
    if (speakerLoop_.joinable()) speakerLoop_.join();
    DrainQueues();
    micStream_.reset();
    speakerStream_.reset();
    logs_.engine.Info("Audio Engine IO Loop Stopped");
}

void AudioEngine::Pause(std::stop_token st, AudioClock::duration d) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Nothing notifies this local condition variable and the predicate is never true, so the wait
    // ends at the timeout or as soon as a stop is requested.
    cv.wait_for(lock, st, d, [] { return false; });
}

// For example, 320 frames at 16000 Hz last 20 ms; at double speed the guard allows a round every
// 10 ms, so a working device that blocks for 20 ms is not slowed.
Pacer AudioEngine::SpinGuard() const {
    return Pacer(config_.FrameSize, static_cast<int>(config_.SampleRate) * kSpinGuardSpeedUp, kSpinGuardLead);
}

void AudioEngine::MicLoop(std::stop_token st) {
    logs_.engine.Info("Audio Engine Mic Loop Started");
    Pacer guard = SpinGuard();
    while (!st.stop_requested()) {
        ServeMicrophone(st);
        guard.Wait();
    }
    logs_.engine.Info("Audio Engine Mic Loop Stopped");
}

void AudioEngine::SpeakerLoop(std::stop_token st) {
    logs_.engine.Info("Audio Engine Speaker Loop Started");
    Pacer guard = SpinGuard();
    while (!st.stop_requested()) {
        ServeSpeaker(st);
        guard.Wait();
    }
    logs_.engine.Info("Audio Engine Speaker Loop Stopped");
}

void AudioEngine::ServeMicrophone(std::stop_token st) {
    Result<> read = micStream_ ? micStream_->Read(micFrame_) : Fail("microphone stream is closed");
    if (!read) {
        // A value means a report is due and carries the number of errors left out since the last
        // one; without a value the error is only counted.
        if (auto more = micErrors_.Failed(AudioClock::now())) {
            if (*more == 0) logs_.engine.Errorf("Mic input error: %v", read.error().message());
            else logs_.engine.Errorf("Mic input error: %v (%d more since the last report)", read.error().message(), *more);
        }
        if (micErrors_.consecutive() >= kMicFailuresBeforeReopen) {
            // Counting restarts before the attempt, so if reopening fails, the closed stream
            // yields another 20 failures before the next try. The old stream is released first, so
            // the device is not held twice.
            micErrors_.ResetConsecutive();
            micStream_.reset();
            if (auto reopened = OpenStream(config_.Channels, 0)) micStream_ = std::move(*reopened);
            else logs_.engine.Errorf("failed to open mic stream: %v", reopened.error().message());
        }
        Pause(st, kMicRetryDelay);
        return;
    }
    micErrors_.Succeeded();
    // Reading goes on between calls, so old sound does not pile up in the device and the next call
    // starts with current audio.
    if (!isCallActive_.load()) return;
    PcmBuffer copy = pool_.Take();
    std::copy(micFrame_.begin(), micFrame_.end(), copy.begin());
    // A refused frame is dropped and its buffer recycled: waiting for a slow consumer would hold
    // up the reads.
    if (!micBroadcast_.TrySendKeep(copy)) pool_.Give(std::move(copy));
}

void AudioEngine::ServeSpeaker(std::stop_token st) {
    std::optional<PcmBuffer> fed;
    if (isCallActive_.load()) fed = speakerFeed_.TryReceive();
    // The write blocks until the device has room: that is what paces this loop.
    Result<> written = WriteSpeakerData(fed ? std::span<const std::int16_t>(*fed) : std::span(silence_));
    if (fed) pool_.Give(std::move(*fed));
    if (written) {
        speakerFailures_ = 0;
        return;
    }
    // As with the microphone, the count restarts before reopening, so a failed attempt is repeated
    // only after 200 more failed writes.
    if (++speakerFailures_ >= kSpeakerFailuresBeforeReopen) {
        speakerFailures_ = 0;
        speakerStream_.reset();
        if (auto reopened = OpenStream(0, config_.Channels)) speakerStream_ = std::move(*reopened);
        else logs_.engine.Errorf("failed to open speaker stream: %v", reopened.error().message());
    }
    Pause(st, kSpeakerRetryDelay);
}

Result<> AudioEngine::WriteSpeakerData(std::span<const std::int16_t> frame) {
    const auto now = AudioClock::now();
    // Noted before the write, so a loud frame counts as speaker activity even if the device then
    // refuses it.
    if (Peak(frame) > kSpeakerActivePeak) lastSpeakerActiveTime_.store(Ticks(now));
    Result<> written = speakerStream_ ? speakerStream_->Write(frame) : Fail("speaker stream is closed");
    if (!written) {
        inWarmup_.store(true);
        lastErrorTime_.store(Ticks(now));
        AudioClock::rep last = lastWarmupLog_.load();
        // A last of 0 means no warning in this warmup yet, so the first failure is logged at once
        // and later ones at most every 10 s. The exchange lets just one caller log if several get
        // here together.
        const bool due = last == 0 || now - AudioClock::time_point(AudioClock::duration(last)) > kWarmupLogInterval;
        if (due && lastWarmupLog_.compare_exchange_strong(last, Ticks(now)))
            logs_.engine.Warnf("Audio Engine Warmup: %v", written.error().message());
        return written;
    }
    // Warmup ends on a successful write more than 1 s after the latest error. With errors at 5.0 s
    // and 5.8 s, a success at 6.1 s is too early, while one at 6.9 s ends it.
    if (inWarmup_.load() && now - AudioClock::time_point(AudioClock::duration(lastErrorTime_.load())) > kWarmupSettled) {
        bool expected = true;
        if (inWarmup_.compare_exchange_strong(expected, false)) {
            logs_.engine.Info("Audio Engine Warmup Complete");
            lastWarmupLog_.store(0);
        }
    }
    return {};
}

// Never waits: false means the frame was dropped. Its buffer is then already back in the pool, so
// the caller must not use it again either way.
bool AudioEngine::FeedSpeaker(PcmBuffer&& frame) {
    if (speakerFeed_.TrySendKeep(frame)) return true;
    pool_.Give(std::move(frame));
    return false;
}

void AudioEngine::Drain(BoundedChannel<PcmBuffer>& queue) {
    while (auto b = queue.TryReceive()) pool_.Give(std::move(*b));
}

void AudioEngine::DrainQueues() {
    Drain(micBroadcast_);
    Drain(speakerFeed_);
}

}  // namespace virerud::intercom
