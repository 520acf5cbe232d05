// The intercom's pieces on their own: gain and ducking, base64, offers and answers, settings,
// the engine and the remote player over in-memory sound devices.

#include "intercom/AudioEngine.hpp"
#include "intercom/Base64.hpp"
#include "intercom/Gain.hpp"
#include "intercom/IntercomConfig.hpp"
#include "intercom/Offer.hpp"
#include "intercom/OpenAudioBackend.hpp"
#include "intercom/Pacer.hpp"
#include "intercom/RemotePlayer.hpp"
#include "intercom/Sender.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <numeric>
#include <numbers>
#include <thread>

namespace virerud::intercom {
namespace {

using namespace std::chrono_literals;

TEST(ComputeInputGain, DucksWhileTheSpeakerIsLoudThenFadesBackIn) {
    const auto now = AudioClock::now();
    struct Case {
        float current, target;
        AudioClock::duration sinceSpeaker;
        float expected;
    } cases[] = {
        {20.0f, 20.0f, 100ms, 0.0f},    // caller still audible: muted
        {20.0f, 20.0f, 249ms, 0.0f},
        {0.0f, 20.0f, 250ms, 0.2f},     // fade in by one step
        {19.9f, 20.0f, 1s, 20.0f},      // never past the target
        {25.0f, 20.0f, 1s, 20.0f},      // above the target: down at once
        {20.0f, 20.0f, 1s, 20.0f},
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(computeInputGain(c.current, c.target, now - c.sinceSpeaker, now, kDuckDuration, kFadeStep),
                        c.expected)
            << c.current << " " << std::chrono::duration_cast<std::chrono::milliseconds>(c.sinceSpeaker).count();

    // From silence to the default gain in 100 frames (a second of 10 ms frames).
    float g = 0;
    int frames = 0;
    while (g < 20.0f && frames < 1000) {
        g = computeInputGain(g, 20.0f, now - 1s, now, kDuckDuration, kFadeStep);
        ++frames;
    }
    EXPECT_EQ(frames, 100);
}

TEST(ApplyGain, ClampsTruncatesAndSilences) {
    std::vector<std::int16_t> s{1000, -1000, 20000, -20000, 3, -3};
    ApplyGain(s, 2.5f);
    EXPECT_EQ(s, (std::vector<std::int16_t>{2500, -2500, 32767, -32768, 7, -7}));
    ApplyGain(s, 0.0f);
    EXPECT_EQ(s, std::vector<std::int16_t>(6, 0));
    EXPECT_EQ(Peak(std::vector<std::int16_t>{5, -32768, 7}), 32768);
}

TEST(Base64, RoundTripsAndRejectsWhatIsNotStandardBase64) {
    for (const std::string& text : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)})
        EXPECT_EQ(DecodeBase64(EncodeBase64(text)).value(), text);
    EXPECT_EQ(EncodeBase64("foobar"), "Zm9vYmFy");
    EXPECT_EQ(EncodeBase64("fo"), "Zm8=");
    EXPECT_EQ(DecodeBase64("Zm9v\r\nYmFy").value(), "foobar");  // line breaks are skipped

    struct Case {
        const char* text;
        const char* error;
    } bad[] = {
        {"Zm9v YmFy", "illegal base64 data at input byte 4"},
        {"Zm8", "illegal base64 data at input byte 0"},
        {"Zm8=Zm8=", "illegal base64 data at input byte 4"},
        {"Z===", "illegal base64 data at input byte 1"},
        {"Zm9v-_", "illegal base64 data at input byte 4"},  // URL alphabet
    };
    for (const auto& c : bad) {
        auto r = DecodeBase64(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
}

TEST(ReadOffer, FindsTheOpusPayloadTypeOfAnAudioSection) {
    const std::string base = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    constexpr int none = kDefaultOpusPayloadType;
    struct Case {
        std::string media;
        int pt;
    } cases[] = {
        {"m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:111 opus/48000/2\r\n", 111},
        {"m=audio 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 OPUS/48000/2\r\n", 96},
        {"m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 109\r\na=rtpmap:109 opus/48000/2\r\n", 109},
        {"m=audio 0 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 opus/48000/2\r\n", none},  // rejected section
        {"m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=rtpmap:0 PCMU/8000\r\n", none},
        {"m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 opus/48000/2\r\n", none},
    };
    for (const auto& c : cases) {
        const Offer offer = ReadOffer(base + c.media);
        EXPECT_EQ(offer.opusPayloadType, c.pt) << c.media;
        EXPECT_EQ(offer.sdp, base + c.media);  // the stack gets the text as it came
    }
    EXPECT_EQ(ReadOffer("hello, kiosk").opusPayloadType, none);
}

TEST(NameLocalTrack, NamesOurTrackOnItsSectionOnly) {
    const std::string answer =
        "v=0\r\ns=-\r\nm=audio 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=rtpmap:96 OPUS/48000/2\r\n"
        "a=ssrc:42 msid:intercom webrtctransceiver3\r\na=ssrc:42 cname:x\r\na=candidate:1 1 UDP 1 127.0.0.1 5 typ host\r\n"
        "m=video 0 UDP/TLS/RTP/SAVPF 97\r\na=mid:1\r\n";
    const std::string named = NameLocalTrack(answer, "intercom", "audio");
    EXPECT_NE(named.find("a=mid:0\r\na=msid:intercom audio\r\n"), std::string::npos) << named;
    EXPECT_NE(named.find("a=ssrc:42 msid:intercom audio\r\n"), std::string::npos) << named;
    EXPECT_EQ(named.find("webrtctransceiver"), std::string::npos);
    EXPECT_EQ(named.find("a=mid:1\r\na=msid"), std::string::npos);
    EXPECT_EQ(CountCandidates(named), 1);
}

TEST(CheckConfig, KeepsWhatOpusCodesAndReplacesTheRest) {
    struct Case {
        int rate, frames, channels;
        bool usable;
    } cases[] = {
        {48000, 480, 1, true}, {16000, 320, 1, true}, {48000, 960, 2, true}, {8000, 20, 1, true},
        {48000, 2880, 1, true},                                                   // 60 ms
        {44100, 441, 1, false}, {48000, 500, 1, false}, {48000, 480, 3, false},  // rate, duration, channels
        {48000, 0, 1, false},   {48000, 5760, 1, false},                          // 120 ms is one packet, not a frame
    };
    for (const auto& c : cases) {
        IntercomConfig in;
        in.SampleRate = c.rate;
        in.FrameSize = c.frames;
        in.Channels = c.channels;
        in.InputGain = 7.0f;
        auto checked = CheckConfig(in);
        if (c.usable) {
            EXPECT_TRUE(checked.warning.empty()) << c.rate << "/" << c.frames << "/" << c.channels;
            EXPECT_EQ(checked.config.FrameSize, c.frames);
        } else {
            EXPECT_FALSE(checked.warning.empty()) << c.rate << "/" << c.frames << "/" << c.channels;
            EXPECT_EQ(checked.config.SampleRate, 48000);
            EXPECT_EQ(checked.config.FrameSize, 480);
            EXPECT_EQ(checked.config.Channels, 1);
        }
        EXPECT_FLOAT_EQ(checked.config.InputGain, 7.0f);  // other settings stay
    }
}

TEST(PcmPool, NonPositiveSizeGivesTenMillisecondsAt48k) {
    EXPECT_EQ(PcmPool(0).samples(), 480u);
    EXPECT_EQ(PcmPool(-3).samples(), 480u);
    EXPECT_EQ(PcmPool(960).Take().size(), 960u);
}

// A device that returns at once (a null sink) must not let its loop spin: after the allowed lead
// every buffer waits for its turn, and a caller that fell behind does not catch up in a burst.
TEST(Pacer, HoldsAStreamThatNeverBlocksToRealTime) {
    struct Case {
        int lead;
        int buffers;
    };
    for (const Case c : {Case{0, 10}, Case{4, 14}}) {
        Pacer pacer(480, 48'000, c.lead);  // 10 ms buffers
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < c.buffers; ++i) pacer.Wait();
        EXPECT_GE(std::chrono::steady_clock::now() - start, (c.buffers - c.lead) * 10ms) << "lead " << c.lead;
    }
    Pacer late(480, 48'000);
    std::this_thread::sleep_for(200ms);
    late.Wait();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) late.Wait();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
}

TEST(OpenAudioBackend, KnowsTheDevicesAndTheSimulation) {
    EXPECT_TRUE(OpenAudioBackend(""));
    EXPECT_TRUE(OpenAudioBackend("sim:/tmp/x"));
    EXPECT_FALSE(OpenAudioBackend("sim:"));
    EXPECT_FALSE(OpenAudioBackend("alsa:hw:0"));
}

// In-memory sound devices: the microphone gives a square wave, the speaker keeps what it is
// given; either can be made to fail for a number of calls, or to hang (a device whose clock
// stopped) until released. Each call takes `callTime`.
struct FakeDevices {
    std::mutex mutex;
    std::condition_variable released;
    bool micHangs = false, speakerHangs = false;
    std::chrono::milliseconds callTime{2};
    int failReads = 0, failWrites = 0, opens = 0;
    std::int16_t micValue = 100;
    std::vector<std::vector<std::int16_t>> played;

    std::size_t LoudFrames() {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count_if(played.begin(), played.end(), [](auto& f) { return Peak(f) > 0; }));
    }
};

class FakeStream final : public Stream {
public:
    explicit FakeStream(FakeDevices& d) : d_(d) {}
    Result<> Read(std::span<std::int16_t> samples) override {
        std::unique_lock lock(d_.mutex);
        d_.released.wait(lock, [&] { return !d_.micHangs; });
        lock.unlock();
        std::this_thread::sleep_for(d_.callTime);
        lock.lock();
        if (d_.failReads > 0 && d_.failReads--) return Fail("device unplugged");
        // A 1 kHz square wave (a constant would be filtered out by the encoder).
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<std::int16_t>((i / 24) % 2 ? -d_.micValue : d_.micValue);
        return {};
    }
    Result<> Write(std::span<const std::int16_t> samples) override {
        std::unique_lock lock(d_.mutex);
        d_.released.wait(lock, [&] { return !d_.speakerHangs; });
        lock.unlock();
        std::this_thread::sleep_for(d_.callTime);
        lock.lock();
        if (d_.failWrites > 0 && d_.failWrites--) return Fail("not ready");
        d_.played.emplace_back(samples.begin(), samples.end());
        return {};
    }

private:
    FakeDevices& d_;
};

class FakeBackend final : public AudioBackend {
public:
    explicit FakeBackend(FakeDevices& d) : d_(d) {}
    Result<> Initialize() override { return {}; }
    Result<std::unique_ptr<Stream>> Open(const StreamFormat&) override {
        std::lock_guard lock(d_.mutex);
        ++d_.opens;
        return std::make_unique<FakeStream>(d_);
    }

private:
    FakeDevices& d_;
};

class EngineTest : public ::testing::Test {
protected:
    std::unique_ptr<AudioEngine> Start(IntercomConfig cfg = {}) {
        auto e = AudioEngine::Start(backend_, cfg, {log_, micLog_});
        EXPECT_TRUE(e);
        return e ? std::move(*e) : nullptr;
    }
    static std::size_t Count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    // Waits on the fakes' progress rather than a fixed time, so that a slow (sanitized or busy)
    // machine sees the same sequence; true when `done` held within 10 s.
    template <class Done>
    static bool WaitFor(Done done) {
        for (int i = 0; i < 1000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return done();
    }

    std::size_t PlayedFrames() {
        std::lock_guard lock(devices_.mutex);
        return devices_.played.size();
    }

    FakeDevices devices_;
    FakeBackend backend_{devices_};
    logger::LoggerSync log_{"CONTROL", false};
    logger::LoggerSync micLog_{"MICROPHONE", false};
};

TEST_F(EngineTest, WithoutACallTheMicrophoneIsDiscardedAndTheSpeakerPlaysSilence) {
    auto engine = Start();
    std::this_thread::sleep_for(50ms);
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    EXPECT_FALSE(engine->ReceiveMicFrame(stop.get_token()));
    EXPECT_EQ(devices_.LoudFrames(), 0u);

    engine->SetCallActive(true);
    auto frame = engine->ReceiveMicFrame({});
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), 480u);
    EXPECT_EQ(Peak(*frame), 100);
}

TEST_F(EngineTest, BuffersAreSizedByChannels) {
    IntercomConfig stereo;
    stereo.FrameSize = 960;
    stereo.Channels = 2;
    auto engine = Start(stereo);
    engine->SetCallActive(true);
    auto frame = engine->ReceiveMicFrame({});
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), 1920u);
    for (int i = 0; i < 100 && PlayedFrames() == 0; ++i) std::this_thread::sleep_for(10ms);
    std::lock_guard lock(devices_.mutex);
    ASSERT_FALSE(devices_.played.empty());
    EXPECT_EQ(devices_.played.back().size(), 1920u);
}

TEST_F(EngineTest, FailingSpeakerWarnsOnceAndReportsTheEndOfTheWarmup) {
    devices_.failWrites = 100;  // about 1.2 s of failures (2 ms call + 10 ms pause)
    ::testing::internal::CaptureStdout();
    {
        auto engine = Start();
        // Failures used up, a second of quiet writes, then one write more, which is the one
        // that ends the warm-up.
        EXPECT_TRUE(WaitFor([&] { std::lock_guard lock(devices_.mutex); return devices_.failWrites == 0; }));
        std::this_thread::sleep_for(1100ms);
        const std::size_t settled = PlayedFrames();
        EXPECT_TRUE(WaitFor([&] { return PlayedFrames() > settled; }));
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(Count(out, "Audio Engine Warmup: not ready"), 1u) << out;
    EXPECT_EQ(Count(out, "Audio Engine Warmup Complete"), 1u) << out;
}

TEST_F(EngineTest, UnpluggedMicrophoneIsReportedOnceThenReopened) {
    devices_.failReads = 25;  // 2.5 s of failures at one try per 100 ms
    ::testing::internal::CaptureStdout();
    {
        auto engine = Start();
        std::this_thread::sleep_for(2800ms);
        engine->SetCallActive(true);
        EXPECT_TRUE(engine->ReceiveMicFrame({}));  // works again
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(Count(out, "Mic input error: device unplugged"), 1u) << out;
    std::lock_guard lock(devices_.mutex);
    EXPECT_EQ(devices_.opens, 3);  // microphone, speaker, microphone again
}

// Each device paces its own thread: a microphone that hangs or keeps failing does not hold the
// speaker up, and a speaker that hangs does not hold the microphone up.
TEST_F(EngineTest, MicrophoneAndSpeakerDoNotWaitForEachOther) {
    auto engine = Start();
    engine->SetCallActive(true);
    auto speakerMoves = [&] {
        const std::size_t before = PlayedFrames();
        return WaitFor([&] { return PlayedFrames() >= before + 20; });
    };
    auto micMoves = [&] {
        engine->DrainQueues();
        for (int i = 0; i < 20; ++i)
            if (!engine->ReceiveMicFrame({})) return false;
        return true;
    };
    auto set = [&](bool& flag, bool value) {
        {
            std::lock_guard lock(devices_.mutex);
            flag = value;
        }
        devices_.released.notify_all();
    };

    set(devices_.micHangs, true);
    EXPECT_TRUE(speakerMoves()) << "a hung microphone stopped the speaker";
    set(devices_.micHangs, false);

    {
        std::lock_guard lock(devices_.mutex);
        devices_.failReads = 1'000'000;
    }
    EXPECT_TRUE(speakerMoves()) << "a failing microphone stopped the speaker";
    {
        std::lock_guard lock(devices_.mutex);
        devices_.failReads = 0;
    }

    set(devices_.speakerHangs, true);
    EXPECT_TRUE(micMoves()) << "a hung speaker stopped the microphone";
    set(devices_.speakerHangs, false);
}

// Streams that return at once (a null sink) do not make the threads spin: each is held to about
// twice real time, 200 buffers a second of 10 ms.
TEST_F(EngineTest, StreamsThatNeverBlockAreHeldBack) {
    devices_.callTime = 0ms;
    auto engine = Start();
    EXPECT_TRUE(WaitFor([&] { return PlayedFrames() > 20; }));
    engine->SetCallActive(true);
    std::atomic<int> micFrames{0};
    std::jthread reader([&](std::stop_token st) {
        while (auto f = engine->ReceiveMicFrame(st)) {
            engine->pool().Give(std::move(*f));
            ++micFrames;
        }
    });
    const std::size_t before = PlayedFrames();
    std::this_thread::sleep_for(500ms);
    const std::size_t played = PlayedFrames() - before;
    const int read = micFrames.load();
    EXPECT_GE(played, 50u);
    EXPECT_LE(played, 130u);  // unheld: many thousands
    EXPECT_GE(read, 50);
    EXPECT_LE(read, 130 + static_cast<int>(AudioEngine::kMicQueue));
}

// A speaker slower than the frames fed to it is waited for: every frame of the queue is played,
// in order.
TEST_F(EngineTest, SlowSpeakerPlaysEveryQueuedFrame) {
    devices_.callTime = 20ms;
    auto engine = Start();
    engine->SetCallActive(true);
    EXPECT_TRUE(WaitFor([&] { return PlayedFrames() > 0; }));
    for (std::int16_t v = 1; v <= static_cast<std::int16_t>(AudioEngine::kSpeakerQueue); ++v) {
        PcmBuffer frame = engine->pool().Take();
        std::fill(frame.begin(), frame.end(), static_cast<std::int16_t>(v * 100));
        ASSERT_TRUE(engine->FeedSpeaker(std::move(frame))) << v;
    }
    EXPECT_TRUE(WaitFor([&] { return devices_.LoudFrames() >= AudioEngine::kSpeakerQueue; }));
    std::vector<int> order;
    {
        std::lock_guard lock(devices_.mutex);
        for (const auto& f : devices_.played)
            if (Peak(f) > 0) order.push_back(f.front() / 100);
    }
    std::vector<int> expected(AudioEngine::kSpeakerQueue);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(order, expected);
}

// Opus packets of a tone, `ms` long each.
std::vector<std::vector<std::uint8_t>> TonePackets(int count, int ms) {
    auto encoder = opus::Encoder::Create(48000, 1, opus::Application::Audio, 64000).value();
    std::vector<std::vector<std::uint8_t>> packets;
    const int n = 48 * ms;
    for (int p = 0; p < count; ++p) {
        std::vector<std::int16_t> pcm(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            pcm[static_cast<std::size_t>(i)] =
                static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * (p * n + i) / 48000.0));
        std::vector<std::uint8_t> out(4000);
        out.resize(encoder.Encode(pcm, out).value());
        packets.push_back(std::move(out));
    }
    return packets;
}

TEST_F(EngineTest, RemotePacketsReachTheSpeakerOnceTheReserveIsFilled) {
    auto engine = Start();
    engine->SetCallActive(true);
    auto player = RemotePlayer::Create(*engine, log_);
    ASSERT_TRUE(player);
    // 60 ms packets: 6 frames each, more than a 20 ms decoder buffer would take.
    auto packets = TonePackets(3, 60);
    player->OnPacket(packets[0]);
    EXPECT_FALSE(player->Filled());  // 6 frames: still buffering
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(devices_.LoudFrames(), 0u);
    player->OnPacket(packets[1]);
    EXPECT_TRUE(player->Filled());
    player->OnPacket(packets[2]);
    // At most the speaker queue's worth beyond the reserve is dropped.
    EXPECT_TRUE(WaitFor([&] { return devices_.LoudFrames() >= 10u; })) << devices_.LoudFrames();
    player->OnPacket(std::vector<std::uint8_t>{0xff, 0xff, 0xff});  // undecodable: dropped, no harm
}

TEST_F(EngineTest, TwentyMillisecondPacketIsTwoFramesAndACallEndingEarlyPlaysNothing) {
    auto engine = Start();
    engine->SetCallActive(true);
    auto player = RemotePlayer::Create(*engine, log_);
    for (const auto& p : TonePackets(3, 20)) player->OnPacket(p);  // 6 frames < 8
    player->Stop();
    for (const auto& p : TonePackets(5, 20)) player->OnPacket(p);  // after the end: ignored
    std::this_thread::sleep_for(60ms);
    EXPECT_FALSE(player->Filled());
    EXPECT_EQ(devices_.LoudFrames(), 0u);

    auto second = RemotePlayer::Create(*engine, log_);
    for (const auto& p : TonePackets(4, 20)) second->OnPacket(p);  // 8 frames: filled
    EXPECT_TRUE(second->Filled());
}

TEST_F(EngineTest, SenderMutesTheMicrophoneWhileTheSpeakerIsLoud) {
    auto engine = Start();
    engine->SetCallActive(true);
    std::mutex m;
    std::vector<std::size_t> sizes;
    auto decoder = opus::Decoder::Create(48000, 1).value();
    std::vector<int> peaks;
    {
        Sender sender(*engine, createOpusEncoder(engine->config()).value(),
                      [&](std::span<const std::uint8_t> packet, std::chrono::nanoseconds d) {
                          std::vector<std::int16_t> pcm(5760);
                          auto n = decoder.Decode(packet, pcm).value();
                          std::lock_guard lock(m);
                          EXPECT_EQ(d, 10ms);
                          peaks.push_back(Peak(std::span(pcm).first(static_cast<std::size_t>(n))));
                      },
                      log_);
        // The caller speaks: loud frames on the speaker mute the microphone.
        auto player = RemotePlayer::Create(*engine, log_);
        for (const auto& p : TonePackets(25, 20)) player->OnPacket(p);
        std::this_thread::sleep_for(150ms);
        {
            std::lock_guard lock(m);
            peaks.clear();
        }
        std::this_thread::sleep_for(60ms);
        {
            std::lock_guard lock(m);
            ASSERT_FALSE(peaks.empty());
            EXPECT_LT(*std::max_element(peaks.begin(), peaks.end()), 200);
        }
        player->Stop();
        std::this_thread::sleep_for(1500ms);  // ducking over, gain back up
    }
    std::lock_guard lock(m);
    EXPECT_GT(peaks.back(), 1000);  // 100 × gain 20 = 2000, less a little codec loss
}

}  // namespace
}  // namespace virerud::intercom
